#pragma once
// The Asio releases this code is checked against: it was built on each of 1.22.1, 1.30.2 and
// 1.36.0, and runs its tests on 1.22.1. CMakeLists.txt reads the two numbers below and stops a
// build on any other release; the files that reach into Asio's detail namespace, which may change
// in any release, assert the same range where they include Asio.
#include <asio/version.hpp>

#define WV_ASIO_OLDEST 102201  // 1.22.1
#define WV_ASIO_NEWEST 103600  // 1.36.0
