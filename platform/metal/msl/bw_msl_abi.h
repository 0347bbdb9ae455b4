/* The plain C contract between a compiled shading program and the software
 * GPU that runs it. Included by metal_stdlib (inside the program) and by the
 * GPU (outside), so both sides agree on every byte. */
#ifndef BW_MSL_ABI_H
#define BW_MSL_ABI_H

#ifdef __cplusplus
extern "C" {
#endif

#define BW_MSL_ABI_VERSION 1u
#define BW_MSL_MAX_BUFFERS 31

enum bw_msl_kind { BW_MSL_KIND_VERTEX = 1, BW_MSL_KIND_FRAGMENT = 2 };

/* One batch of invocations of one function. Running a whole batch behind
 * one call lets the program's compiler inline the function body into the
 * loop, which is where the per-pixel time goes. */
typedef struct bw_msl_invocation {
  const void* buffers[BW_MSL_MAX_BUFFERS]; /* bound buffers by [[buffer(n)]] */
  unsigned first;                          /* vertex: first [[vertex_id]] */
  unsigned count;                          /* invocations in this batch */
  const void* in;                          /* fragment: `count` stage-in records, in_size apart */
  void* out; /* vertex: `count` records of out_size; fragment: float4s */
} bw_msl_invocation;

typedef struct bw_msl_function {
  const char* name;
  int kind;                       /* enum bw_msl_kind */
  unsigned out_size;              /* bytes of one result record */
  unsigned position_offset;       /* vertex: offset of the [[position]] float4 */
  unsigned in_size;               /* fragment: bytes of the stage-in record, or 0 */
  unsigned long long buffer_mask; /* bit n set: reads [[buffer(n)]] */
  void (*run)(const bw_msl_invocation*);
} bw_msl_function;

/* Exported by every compiled program. */
#define BW_MSL_TABLE_SYMBOL "bw_msl_function_table"
#define BW_MSL_COUNT_SYMBOL "bw_msl_function_count"
#define BW_MSL_VERSION_SYMBOL "bw_msl_abi_version"

#ifdef __cplusplus
}
#endif

#endif
