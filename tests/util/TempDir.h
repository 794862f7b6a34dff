#pragma once
// A fresh folder under the system's temporary folder, removed with everything in it at the end.
#include "common/TestTempDir.h"

using TTempDir = testsupport::TTestTempDir;
