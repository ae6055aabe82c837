/*
 * Reports the build's identity from values fixed at compile time: the stamp macros of
 * build_stamp.h and the compiler's predefined macros. versionText() combines the other functions'
 * results into the printed block.
 */
#include "cmd/version.h"

#include <fmt/format.h>

#include "build_stamp.h"
#include "cmd/commands.h"

namespace qv::cmd {

std::string_view buildVersion() { return QV_BUILD_VERSION; }
std::string_view buildCommit() { return QV_BUILD_COMMIT; }
std::string_view buildTime() { return QV_BUILD_TIME; }

// clang defines the GCC macros too, so it is asked first.
std::string_view toolchainName() {
#if defined(__clang__)
  return "clang";
#elif defined(__GNUC__)
  return "gcc";
#else
  return "c++";
#endif
}

std::string toolchainVersion() {
#if defined(__clang__)
  return fmt::format("{}.{}.{}", __clang_major__, __clang_minor__, __clang_patchlevel__);
#elif defined(__GNUC__)
  return fmt::format("{}.{}.{}", __GNUC__, __GNUC_MINOR__, __GNUC_PATCHLEVEL__);
#else
  return "unknown";
#endif
}

// The preprocessor picks one branch, so this names the build target, not the machine's own
// processor. A 32-bit RISC-V or big-endian POWER build falls through to "unknown".
std::string_view targetArch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__arm__)
  return "arm";
#elif defined(__i386__)
  return "386";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#elif defined(__powerpc64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  return "ppc64le";
#elif defined(__s390x__)
  return "s390x";
#else
  return "unknown";
#endif
}

std::string versionText() {
  // Labels are padded to eight columns so the values line up: "commit" gets two spaces, "gcc"
  // five.
  return fmt::format("{} {}\n  {:<8}{}\n  {:<8}{}\n  {:<8}{} linux/{}\n", kProgram, buildVersion(),
                     "commit", buildCommit(), "built", buildTime(), toolchainName(),
                     toolchainVersion(), targetArch());
}

}  // namespace qv::cmd
