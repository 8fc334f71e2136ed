// The oldest system the packages installed at first start run on. The
// launcher itself needs glibc 2.17; the speech packages need more, and a
// system below their floor is told so before anything is downloaded,
// instead of failing deep inside pip.
#pragma once

#include <string>

#include "error.h"

// The newest GLIBC symbol version that the speech packages' shared objects
// need, read from the wheels pip picks for CPython 3.13 on x86-64 (PyAV and
// onnxruntime are built for manylinux_2_28 only, CTranslate2 and numpy for
// manylinux_2_27; README lists the figures). Below it pip finds no wheel
// for them and tries, and fails, to build one.
inline constexpr const char* packagesGlibcFloor = "2.28";

// Whether glibc version `version` ("2.31", "2.28.9000") is older than
// `floor`: dotted numbers compared part by part, a missing part counting as
// 0. Text that is not such a version is not older: the setup then tries.
bool olderVersion(const std::string& version, const std::string& floor);

// The version of the C library this process runs on ("2.36").
std::string runningGlibcVersion();

// The failure of a start on a system whose C library is `version`, when
// that is older than the packages' floor; no error otherwise.
Error checkPackagesFloor(const std::string& version);
