// Forced into every translation unit of the fuzz build (-include): libstdc++
// 12 offers std::expected only when __cpp_concepts says 202002, which clang
// before 19 does not claim although clang 16 compiles it. Needs clang >= 16
// (Debian package clang-16, runtime libclang-rt-16-dev); clang 14 cannot.
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wmacro-redefined"
#pragma clang diagnostic ignored "-Wbuiltin-macro-redefined"
#pragma push_macro("__cpp_concepts")
#undef __cpp_concepts
#define __cpp_concepts 202002L
#include <expected>
#pragma pop_macro("__cpp_concepts")
#pragma clang diagnostic pop
