/*
 * Scans a shading program for its vertex and fragment functions and returns C++ text that defines
 * a table with one row for each. The source passes through without_comments and tokenize, and from
 * there on the helpers work on token indices, not characters. For a declaration, declaration_row
 * splits the parameters, turns each one's attribute into a binding type and builds the row;
 * table_text then wraps the rows. The helpers share no state: a failure travels up as an empty
 * optional with its reason in `error`, and the first one ends the scan.
 */
#include "entry_table.hpp"

#include <algorithm>
#include <cctype>
#include <vector>

#include "bw_msl_abi.h"

namespace swgpu {
namespace {

using Tokens = std::vector<std::string>;

// Comments blanked out (lengths kept), so declarations can be scanned
// without being fooled by commented-out code.
std::string without_comments(std::string_view text) {
  std::string out(text);
  for (std::size_t i = 0; i + 1 < out.size(); ++i) {
    if (out[i] == '"') {
      for (++i; i < out.size() && out[i] != '"'; ++i)
        if (out[i] == '\\') ++i;
    } else if (out[i] == '/' && out[i + 1] == '/') {
      for (; i < out.size() && out[i] != '\n'; ++i) out[i] = ' ';
    } else if (out[i] == '/' && out[i + 1] == '*') {
      std::size_t j = i;
      for (; j + 1 < out.size() && !(out[j] == '*' && out[j + 1] == '/'); ++j)
        if (out[j] != '\n') out[j] = ' ';
      // The bound keeps this inside the text when the comment is never closed.
      for (std::size_t k = j; k < std::min(j + 2, out.size()); ++k) out[k] = ' ';
      i = j + 1;
    }
  }
  return out;
}

bool word_character(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

// The program text as identifiers, numbers, attribute brackets and single
// punctuation characters.
Tokens tokenize(const std::string& text) {
  Tokens tokens;
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (std::isspace(static_cast<unsigned char>(c))) {
      ++i;
    } else if (word_character(c)) {
      std::size_t j = i;
      // A token that starts with a digit also takes dots: `1.5f` is one token, while `a.b` becomes
      // three.
      while (j < text.size() && (word_character(text[j]) ||
                                 (std::isdigit(static_cast<unsigned char>(c)) && text[j] == '.')))
        ++j;
      tokens.push_back(text.substr(i, j - i));
      i = j;
    } else if ((c == '[' || c == ']') && i + 1 < text.size() && text[i + 1] == c) {
      // Doubled square brackets form one token, which is how attributes are found later. A `>>`
      // stays two tokens, so nested template brackets can be counted one at a time.
      tokens.push_back(std::string(2, c));
      i += 2;
    } else {
      tokens.push_back(std::string(1, c));
      ++i;
    }
  }
  return tokens;
}

bool identifier(const std::string& t) {
  return !t.empty() && (std::isalpha(static_cast<unsigned char>(t[0])) || t[0] == '_');
}

bool all_digits(const std::string& t) {
  // Also true for an empty string; binding passes it tokens, which are never empty.
  return std::all_of(t.begin(), t.end(),
                     [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

// Index of the token closing the bracket at `open`, or npos.
std::size_t closing(const Tokens& t, std::size_t open, const char* l, const char* r) {
  // Expects the token at `open` to be `l`, which raises the depth to 1; the match is where it
  // returns to 0. For `( a ( b ) )` with `open` at 0 the result is 5.
  int depth = 0;
  for (std::size_t i = open; i < t.size(); ++i) {
    if (t[i] == l) ++depth;
    if (t[i] == r && --depth == 0) return i;
  }
  return std::string::npos;
}

struct EntryPoint {
  bool is_vertex;
  std::string result_type;
  std::string name;
  std::vector<std::string> bindings;  // C++ binding type per parameter
};

// The binding of one parameter, from its single [[...]] attribute.
std::optional<std::string> binding(const Tokens& p, const EntryPoint& e, std::string& error) {
  std::string text;
  for (const std::string& t : p) text += (text.empty() ? "" : " ") + t;
  const auto open = std::find(p.begin(), p.end(), "[[");
  const auto close = std::find(open, p.end(), "]]");
  if (open == p.end() || close == p.end()) {
    error = "parameter '" + text + "' of function '" + e.name + "' has no binding attribute";
    return std::nullopt;
  }
  const Tokens a(open + 1, close);
  // Each of these two attributes belongs to one kind of function; used in the other kind, it falls
  // through to the unsupported-attribute error.
  if (a.size() == 1 && a[0] == "vertex_id" && e.is_vertex) return "bw_msl::vertex_id";
  if (a.size() == 1 && a[0] == "stage_in" && !e.is_vertex) return "bw_msl::stage_in";
  if (a.size() == 4 && a[0] == "buffer" && a[1] == "(" && a[3] == ")" && all_digits(a[2])) {
    // The length is tested first because std::stoul throws on a number too large for its type.
    if (a[2].size() > 2 || std::stoul(a[2]) >= BW_MSL_MAX_BUFFERS) {
      error = "buffer index " + a[2] + " out of range";
      return std::nullopt;
    }
    return "bw_msl::buffer<" + a[2] + ">";
  }
  error = "unsupported attribute in parameter '" + text + "' of function '" + e.name + "'";
  return std::nullopt;
}

// The member of the vertex result marked [[position]] ("" for a bare
// float4), or nothing with an error.
std::optional<std::string> position_member(const Tokens& t, const std::string& type,
                                           std::string& error) {
  if (type == "float4") return std::string();
  for (std::size_t i = 0; i + 2 < t.size(); ++i) {
    // The brace is part of the match, so a forward declaration `struct T;` is passed over.
    if (t[i] != "struct" || t[i + 1] != type || t[i + 2] != "{") continue;
    const std::size_t end = closing(t, i + 2, "{", "}");
    // `end` is npos when the body is never closed; the minimum then limits the search to the
    // tokens there are.
    for (std::size_t j = i + 3; j + 3 < std::min(end, t.size()); ++j)
      if (identifier(t[j]) && t[j + 1] == "[[" && t[j + 2] == "position" && t[j + 3] == "]]")
        return t[j];
    error = "vertex result type '" + type + "' has no [[position]] member";
    return std::nullopt;
  }
  error = "vertex result type '" + type + "' is not a structure of this program";
  return std::nullopt;
}

// The parameters between the brackets at `open` and `close`, split at the
// commas outside any nested bracket; none for "()" and "(void)".
std::vector<Tokens> parameters(const Tokens& t, std::size_t open, std::size_t close) {
  // Starts with one empty list, so an empty parameter list yields one empty entry, which the last
  // step removes. In `array<float, 4> a, uint i` the first comma lies at depth 1 and stays; only
  // the second one splits.
  std::vector<Tokens> params(1);
  int depth = 0;
  for (std::size_t k = open + 1; k < close; ++k) {
    if (t[k] == "(" || t[k] == "<" || t[k] == "[[") ++depth;
    if (t[k] == ")" || t[k] == ">" || t[k] == "]]") --depth;
    if (t[k] == "," && depth == 0) {
      params.emplace_back();
    } else {
      params.back().push_back(t[k]);
    }
  }
  if (params.size() == 1 && (params[0].empty() || params[0] == Tokens{"void"})) params.clear();
  return params;
}

// One row of the table: the entry point with its bindings, and for a
// vertex function where its result keeps the position.
std::optional<std::string> row(const Tokens& t, const EntryPoint& e, std::string& error) {
  std::string entry = "bw_msl::entry<" + e.name;
  for (const std::string& b : e.bindings) entry += ", " + b;
  entry += ">";
  if (!e.is_vertex) return entry + "::as_fragment(\"" + e.name + "\")";
  const auto member = position_member(t, e.result_type, error);
  if (!member) return std::nullopt;
  // For a result structure whose marked member is `pos`, this gives
  // `offsetof(bw_msl::result_of<decltype(&f)>, pos)`; the C++ compiler works out the number.
  const std::string offset =
      member->empty() ? "0"
                      : "offsetof(bw_msl::result_of<decltype(&" + e.name + ")>, " + *member + ")";
  return entry + "::as_vertex(\"" + e.name + "\", " + offset + ")";
}

// The row of the entry point declared at `i` ("vertex T name (" or
// "fragment T name ("), and the index of its closing bracket in `close`.
std::optional<std::string> declaration_row(const Tokens& t, std::size_t i, std::size_t& close,
                                           std::string& error) {
  // The caller has checked that tokens `i` to `i + 3` exist and that the last is "(". The kind is
  // set before the parameters are read, since binding depends on it.
  EntryPoint e{t[i] == "vertex", t[i + 1], t[i + 2], {}};
  close = closing(t, i + 3, "(", ")");
  if (close == std::string::npos) {
    error = "unbalanced parameter list of function '" + e.name + "'";
    return std::nullopt;
  }
  for (const Tokens& p : parameters(t, i + 3, close)) {
    auto b = binding(p, e, error);
    if (!b) return std::nullopt;
    e.bindings.push_back(*b);
  }
  return row(t, e, error);
}

std::string table_text(const std::vector<std::string>& rows) {
  // The leading newline ends a last source line that has no newline of its own. The #line gives
  // errors in the generated text a name and numbering apart from the program's.
  std::string out = "\n#line 1 \"<entry points>\"\n";
  out += "#define BW_MSL_EXPORT extern \"C\" __attribute__((visibility(\"default\")))\n";
  out += "BW_MSL_EXPORT const bw_msl_function bw_msl_function_table[] = {\n";
  for (const std::string& r : rows) out += "  " + r + ",\n";
  // The null row closes the table and keeps the array from being empty when there are no entry
  // points; the count below leaves it out.
  out += "  bw_msl_function{nullptr, 0, 0u, 0u, 0u, 0ull, nullptr}\n};\n";
  out += "BW_MSL_EXPORT const unsigned bw_msl_function_count = " + std::to_string(rows.size()) +
         "u;\n";
  out += "BW_MSL_EXPORT const unsigned bw_msl_abi_version = BW_MSL_ABI_VERSION;\n";
  return out;
}

}  // namespace

std::optional<std::string> entry_table(std::string_view source, std::string& error) {
  const Tokens t = tokenize(without_comments(source));
  std::vector<std::string> rows;
  for (std::size_t i = 0; i + 3 < t.size(); ++i) {
    if ((t[i] != "vertex" && t[i] != "fragment") || !identifier(t[i + 1]) ||
        !identifier(t[i + 2]) || t[i + 3] != "(")
      continue;
    std::size_t close = 0;
    auto r = declaration_row(t, i, close, error);
    if (!r) return std::nullopt;
    rows.push_back(std::move(*r));
    // Resumes behind the parameter list just handled.
    i = close;
  }
  return table_text(rows);
}

}  // namespace swgpu
