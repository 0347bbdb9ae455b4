#include <gtest/gtest.h>

#include <objc_toolkit/block.hpp>
#include <objc_toolkit/define.hpp>
#include <objc_toolkit/message.hpp>
#include <objc_toolkit/retained.hpp>

#include <memory>
#include <string>
#include <vector>

#include "standin/foundation.hpp"

// A struct a method passes by value, with the encoding its declarer gives it.
struct Span {
  double from, to;
};
// The string has to follow the fields: two doubles are `dd`. The toolkit places it in method
// encodings, where Span takes 16 bytes.
OBJC_KIT_ENCODING(Span, "{Span=dd}");

namespace {

using objc_kit::cls;
using objc_kit::Dispatch;
using objc_kit::sel;
using Object = objc_kit::Retained<objc_object, Dispatch::lookup>;

// The argument types are deduced from the call and passed on as they are, so callers must spell
// the exact type the method takes, as in `41ul` or a cast of nil to id.
template <class R = id, class... A>
R send(id receiver, SEL s, A... args) {
  return objc_kit::send<Dispatch::lookup, R>(receiver, s, args...);
}

// The result carries the one reference that alloc gave, so callers hand it to `Object::adopt`;
// `Object::retain` would leave that reference over.
id make(Class c) {
  return send(send(objc_kit::as_id(c), sel<"alloc">()), sel<"init">());
}

unsigned long retain_count(id o) {
  return send<unsigned long>(o, sel<"retainCount">());
}

// Every test leaves no object alive.
class Toolkit : public ::testing::Test {
 protected:
  // Runs once for each suite name. ToolkitDeathTest shares this fixture, so a process running both
  // suites calls it twice.
  static void SetUpTestSuite() { standin::define_foundation(); }
  void SetUp() override { live_ = standin::live_objects(); }
  void TearDown() override {
    // Autoreleased objects stay alive until the pool drains, so this must come before the count.
    standin::drain_autorelease_pool();
    EXPECT_EQ(standin::live_objects(), live_);
  }
  long live_ = 0;
};

// The count goes 1 for adopt, 2 for retain and 3 for the copy. The move leaves it at 3, and the
// handed-over reference brings it to 2. The end of the scope releases the last two, held by
// `owner` and `moved`.
TEST_F(Toolkit, HandleAdoptsOrRetainsAndReleasesOnce) {
  id raw = make(cls<"NSObject">());
  {
    Object owner = Object::adopt(raw);
    Object second = Object::retain(raw);
    Object third = second;
    EXPECT_EQ(retain_count(raw), 3u);
    Object moved = std::move(third);
    EXPECT_FALSE(third);
    EXPECT_EQ(retain_count(raw), 3u);
    // Handed over: the caller releases it.
    id handed = second.release_ownership();
    EXPECT_FALSE(second);
    send<void>(handed, sel<"release">());
    EXPECT_EQ(retain_count(raw), 2u);
  }
  // `raw` dangles by now, so the check goes through the live count and not through the object.
  EXPECT_EQ(standin::live_objects(), live_);
}

// --- class definition ---

struct Counted {
  // Shared by all instances in the process and filled in order of destruction. Other tests also
  // destroy Counted records, so a test clears it before relying on it.
  static inline std::vector<std::string> destroyed;
  std::string name;
  explicit Counted(std::string n) : name(std::move(n)) {}
  ~Counted() { destroyed.push_back(name); }
};

// The underlying type decides the encoding: unsigned char gives the `C` in the string expected
// below.
enum Mode : unsigned char { kQuiet = 1 };

objc_kit::State<Counted> g_base;
objc_kit::State<Counted> g_derived;

id base_init(id self, SEL) {
  // The lookup starts from the class this function belongs to, not from the object's own class.
  // For a derived instance the latter would find `base_init` again and never end.
  self = objc_kit::send_super<Dispatch::lookup>(self, g_base.cls, sel<"init">());
  g_base.construct(self, "base");
  return self;
}
id derived_init(id self, SEL) {
  // This reaches `base_init`, so the base record exists before the derived one is constructed.
  self = objc_kit::send_super<Dispatch::lookup>(self, g_derived.cls, sel<"init">());
  g_derived.construct(self, "derived");
  return self;
}
std::size_t name_length(id self, SEL) {
  // Reads the base record even when self is a derived instance, since each State finds only its
  // own record.
  return g_base.of(self).name.size();
}
// Only `span` is used. The other parameters put an enum, a block and an object into the signature
// to be encoded.
double measure(id, SEL, Span span, Mode, objc_kit::Block*, id) {
  return span.to - span.from;
}

int g_definitions = 0;

Class define_base() {
  return objc_kit::define_once(
      g_base,
      [](objc_kit::ClassDefinition& c) {
        ++g_definitions;
        // A protocol the runtime does not know is passed over, and the class is still built.
        c.protocol("NoSuchProtocolAnywhere");
        c.method<"init", &base_init>();
        c.method<"nameLength", &name_length>();
        c.method<"measure:mode:handler:owner:", &measure>();
        c.state<g_base>();
      },
      "ToolkitTestBase", cls<"NSObject">());
}

// `define_base()` is evaluated as an argument, so the superclass is registered first whichever
// test runs first.
Class define_derived() {
  return objc_kit::define_once(
      g_derived,
      [](objc_kit::ClassDefinition& c) {
        c.method<"init", &derived_init>();
        c.state<g_derived>();
      },
      "ToolkitTestDerived", define_base());
}

TEST_F(Toolkit, DefinesOnceWithEncodingsFromTheSignatures) {
  Class c = define_base();
  EXPECT_EQ(define_base(), c);
  EXPECT_EQ(g_definitions, 1);
  EXPECT_EQ(objc_getClass("ToolkitTestBase"), c);
  // The numbers are the total size and then each argument's offset: self at 0, the selector at 8,
  // the 16-byte Span at 16, the mode at 32 padded to 40, the block at 40 and the owner at 48,
  // which ends at 56.
  EXPECT_STREQ(
      method_getTypeEncoding(class_getInstanceMethod(c, sel<"measure:mode:handler:owner:">())),
      "d56@0:8{Span=dd}16C32@?40@48");
  EXPECT_STREQ(method_getTypeEncoding(class_getInstanceMethod(c, sel<"nameLength">())), "L16@0:8");
  Object o = Object::adopt(make(c));
  EXPECT_EQ(send<double>(o.get(), sel<"measure:mode:handler:owner:">(), Span{1, 3.5}, kQuiet,
                         static_cast<objc_kit::Block*>(nullptr), static_cast<id>(nil)),
            2.5);
}

TEST_F(Toolkit, DeallocDestroysEachClassStateOnceThenTheSuperclasses) {
  Counted::destroyed.clear();
  // The runtime refuses a name a superclass has, so the subclass's pair is
  // named after it.
  EXPECT_NE(class_getInstanceVariable(define_derived(), "_ToolkitTestDerived_ivars"), nullptr);
  EXPECT_NE(class_getInstanceVariable(define_derived(), "_ToolkitTestDerived_drop_flag"), nullptr);
  {
    Object d = Object::adopt(make(define_derived()));
    // Both records live in the one instance, each at its own offset.
    EXPECT_EQ(g_derived.of(d.get()).name, "derived");
    EXPECT_EQ(g_base.of(d.get()).name, "base");
    // Four is the length of "base"; "derived" would give seven.
    EXPECT_EQ(send<std::size_t>(d.get(), sel<"nameLength">()), 4u);
    EXPECT_TRUE(Counted::destroyed.empty());
  }
  // Dropping the last reference destroys the subclass's record first, the reverse of the order of
  // construction.
  EXPECT_EQ(Counted::destroyed, (std::vector<std::string>{"derived", "base"}));

  // Torn down before its state was made: the flag leaves the state alone.
  Counted::destroyed.clear();
  send<void>(send(objc_kit::as_id(define_base()), sel<"alloc">()), sel<"release">());
  EXPECT_TRUE(Counted::destroyed.empty());
}

// --- properties ---

struct Fields {
  unsigned long count = 0;
  double scale = 1;
  bool flag = false;
  Span span{0, 0};
  Object owned;
  id lent = nil;
  unsigned long fixed = 7;
};

objc_kit::State<Fields> g_fields;

id fields_init(id self, SEL) {
  self = objc_kit::send_super<Dispatch::lookup>(self, g_fields.cls, sel<"init">());
  // With no arguments the record takes its member initialisers, so a new instance starts with
  // scale 1 and fixed 7.
  g_fields.construct(self);
  return self;
}

Class define_fields() {
  return objc_kit::define_once(
      g_fields,
      [](objc_kit::ClassDefinition& c) {
        c.method<"init", &fields_init>();
        c.property<g_fields, &Fields::count, "count", "setCount:">();
        c.property<g_fields, &Fields::scale, "scale", "setScale:">();
        c.property<g_fields, &Fields::flag, "isFlag", "setFlag:">();
        c.property<g_fields, &Fields::span, "span", "setSpan:">();
        c.property<g_fields, &Fields::owned, "owned", "setOwned:">();
        c.property<g_fields, &Fields::lent, "lent", "setLent:">();
        c.property<g_fields, &Fields::fixed, "fixed">();
        c.state<g_fields>();
      },
      "ToolkitTestFields", cls<"NSObject">());
}

template <class R>
const char* getter_encoding() {
  // Spells out the function type a hand-written getter would have, so the expected string does not
  // pass through the property code.
  return objc_kit::Signature<R (*)(id, SEL)>::encoding();
}
template <class A>
const char* setter_encoding() {
  return objc_kit::Signature<void (*)(id, SEL, A)>::encoding();
}

// Gives nullptr when neither the class nor a superclass has the method, since the runtime's lookup
// climbs the hierarchy.
const char* encoding_of(Class c, const char* selector) {
  Method m = class_getInstanceMethod(c, objc_kit::selector(selector));
  return m ? method_getTypeEncoding(m) : nullptr;
}

// Each accessor is encoded as the method one would write by hand for the
// member, and a getter-only property has no setter.
TEST_F(Toolkit, PropertyAccessorsAreEncodedAsHandWrittenOnes) {
  struct Case {
    const char* getter;
    const char* setter;  // nullptr: getter only
    const char* getter_types;
    const char* setter_types;
  };
  const Case cases[] = {
      {"count", "setCount:", getter_encoding<unsigned long>(), setter_encoding<unsigned long>()},
      {"scale", "setScale:", getter_encoding<double>(), setter_encoding<double>()},
      {"isFlag", "setFlag:", getter_encoding<BOOL>(), setter_encoding<BOOL>()},
      {"span", "setSpan:", getter_encoding<Span>(), setter_encoding<Span>()},
      {"owned", "setOwned:", getter_encoding<id>(), setter_encoding<id>()},
      {"lent", "setLent:", getter_encoding<id>(), setter_encoding<id>()},
      {"fixed", nullptr, getter_encoding<unsigned long>(), nullptr},
  };
  const Class c = define_fields();
  // The table's expected strings come from the toolkit's own Signature, so these two literals pin
  // the format itself. A returned Span adds nothing to the 16 bytes of arguments, while an object
  // argument makes them 24.
  EXPECT_STREQ(encoding_of(c, "span"), "{Span=dd}16@0:8");
  EXPECT_STREQ(encoding_of(c, "setOwned:"), "v24@0:8@16");
  for (const Case& k : cases) {
    SCOPED_TRACE(k.getter);
    EXPECT_STREQ(encoding_of(c, k.getter), k.getter_types);
    if (k.setter != nullptr) {
      EXPECT_STREQ(encoding_of(c, k.setter), k.setter_types);
    }
  }
  EXPECT_EQ(encoding_of(c, "setFixed:"), nullptr);
}

TEST_F(Toolkit, PropertiesReadAndWriteTheirMember) {
  Object o = Object::adopt(make(define_fields()));
  // Refers to the record inside the instance, so it shows what a setter stored without going
  // through a getter. It is valid only while `o` lives.
  const Fields& f = g_fields.of(o.get());
  EXPECT_EQ(send<unsigned long>(o.get(), sel<"fixed">()), 7u);

  send<void>(o.get(), sel<"setCount:">(), 41ul);
  send<void>(o.get(), sel<"setScale:">(), 2.5);
  send<void>(o.get(), sel<"setSpan:">(), Span{-1, 8});
  EXPECT_EQ(f.count, 41u);
  EXPECT_EQ(send<unsigned long>(o.get(), sel<"count">()), 41u);
  EXPECT_EQ(send<double>(o.get(), sel<"scale">()), 2.5);
  const Span span = send<Span>(o.get(), sel<"span">());
  EXPECT_EQ(span.from, -1);
  EXPECT_EQ(span.to, 8);

  // Any BOOL but NO is YES, and comes back as YES.
  send<void>(o.get(), sel<"setFlag:">(), static_cast<BOOL>(2));
  EXPECT_TRUE(f.flag);
  EXPECT_EQ(send<BOOL>(o.get(), sel<"isFlag">()), YES);
  send<void>(o.get(), sel<"setFlag:">(), static_cast<BOOL>(NO));
  EXPECT_EQ(send<BOOL>(o.get(), sel<"isFlag">()), NO);
}

// An owned member retains what it is given and lets the old one go; a lent
// member only points.
TEST_F(Toolkit, ObjectPropertiesRetainOrOnlyPoint) {
  Object first = Object::adopt(make(cls<"NSObject">()));
  Object second = Object::adopt(make(cls<"NSObject">()));
  {
    Object o = Object::adopt(make(define_fields()));
    send<void>(o.get(), sel<"setOwned:">(), first.get());
    EXPECT_EQ(retain_count(first.get()), 2u);
    EXPECT_EQ(send(o.get(), sel<"owned">()), first.get());
    send<void>(o.get(), sel<"setOwned:">(), second.get());
    EXPECT_EQ(retain_count(first.get()), 1u);
    EXPECT_EQ(retain_count(second.get()), 2u);

    send<void>(o.get(), sel<"setLent:">(), first.get());
    EXPECT_EQ(retain_count(first.get()), 1u);
    EXPECT_EQ(send(o.get(), sel<"lent">()), first.get());

    send<void>(o.get(), sel<"setOwned:">(), static_cast<id>(nil));
    EXPECT_EQ(retain_count(second.get()), 1u);
    EXPECT_EQ(send(o.get(), sel<"owned">()), nil);
    // Set again so that the instance still owns something when it is destroyed; the count must
    // fall from 2 to 1 with it.
    send<void>(o.get(), sel<"setOwned:">(), second.get());
  }
  // The instance's -dealloc let go of what it owned.
  EXPECT_EQ(retain_count(second.get()), 1u);
}

using ToolkitDeathTest = Toolkit;

void noop(id, SEL) {}

// The first call succeeds. The second finds the selector taken in the same class, and the toolkit
// prints its message and exits.
void add_method_twice() {
  objc_kit::ClassDefinition c("ToolkitTestTwice", cls<"NSObject">());
  c.method<"poke", &noop>();
  c.method<"poke", &noop>();
}

void add_ivar_twice() {
  objc_kit::ClassDefinition c("ToolkitTestIvars", cls<"NSObject">());
  c.ivar("slot", 8, 8);
  c.ivar("slot", 8, 8);
}

// Each statement runs in a child process, so its exit and half-built class do not touch the other
// tests. The patterns with `^` and `$` require the message to be all that was printed.
TEST_F(ToolkitDeathTest, RefusalsStopWithTheMessage) {
  EXPECT_EXIT(
      objc_kit::ClassDefinition("NSObject", Nil), ::testing::ExitedWithCode(1),
      "^could not create new class NSObject, perhaps a class with that name already exists\\?\n$");
  EXPECT_EXIT(add_method_twice(), ::testing::ExitedWithCode(1), "^failed to add method poke\n$");
  EXPECT_EXIT(add_ivar_twice(), ::testing::ExitedWithCode(1), "^failed to add ivar slot\n$");
  EXPECT_EXIT(cls<"NSNoSuchClass">(), ::testing::ExitedWithCode(1), "NSNoSuchClass");
}

// --- blocks ---

struct Captured {
  static inline int destroyed = 0;
  std::vector<int> values;
  explicit Captured(std::vector<int> v) : values(std::move(v)) {}
  // Declaring the copy constructor leaves the type without a move constructor, so a move copies
  // and every temporary adds to `destroyed`.
  Captured(const Captured&) = default;
  ~Captured() { ++destroyed; }
  // `at` throws for a bad index, so a copy that lost its values fails clearly instead of reading
  // stray memory.
  int operator()(int k) { return values.at(static_cast<std::size_t>(k)); }
};

// Whoever is lent a stack block may copy it more than once; each heap copy
// must hold whole captures of its own, and outlive the stack block.
TEST(Block, EachCopyOfTheSameStackBlockHasItsOwnCaptures) {
  Captured::destroyed = 0;
  objc_kit::Block* first;
  objc_kit::Block* second;
  {
    objc_kit::StackBlock<Captured, int, int> block(Captured({4, 5, 6}));
    first = block.copy_to_heap();
    second = block.copy_to_heap();
    EXPECT_NE(first, second);
    EXPECT_EQ(objc_kit::call_block<int>(block.get(), 0), 4);
  }
  // Temporaries made while building the blocks are counted too, so the later checks compare with
  // this number and not with zero.
  const int after_stack = Captured::destroyed;
  EXPECT_EQ(objc_kit::call_block<int>(first, 2), 6);
  EXPECT_EQ(objc_kit::call_block<int>(second, 1), 5);
  // A copy of a heap copy is the same block with one more reference.
  void* again = _Block_copy(first);
  EXPECT_EQ(again, first);
  _Block_release(again);
  EXPECT_EQ(Captured::destroyed, after_stack);
  // The last reference to `first` goes, and exactly one set of captures with it; `second` must
  // still answer below.
  _Block_release(first);
  EXPECT_EQ(Captured::destroyed, after_stack + 1);
  EXPECT_EQ(objc_kit::call_block<int>(second, 2), 6);
  _Block_release(second);
  EXPECT_EQ(Captured::destroyed, after_stack + 2);
}

}  // namespace
