#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# layers_test.sh COMPILER LAYERS_DIR: each logic folder's library sees only
# its own folder and those below it; a file of it that includes a folder
# above it, or Qt, does not build.
set -u
cxx=$1
layers=$2
failed=0
try() {  # layer header expected(ok|refused)
    if printf '#include %s\n' "$2" | "$cxx" -std=c++20 -fsyntax-only -I "$layers/$1" -x c++ - 2>/dev/null; then
        got=ok
    else
        got=refused
    fi
    if [ "$got" != "$3" ]; then
        echo "FAIL: $1 including $2: $got, expected $3"
        failed=1
    fi
}
try files '"files/FileIo.h"' ok
try files '"series/SeriesNames.h"' refused
try files '"join/JoinRun.h"' refused
try files '<QString>' refused
try recovery '"files/FileIo.h"' ok
try recovery '"series/SeriesNames.h"' refused
try series '"recovery/RecoverySet.h"' ok
try series '"split/SplitRun.h"' refused
try series '"join/JoinRun.h"' refused
try split '"series/ChecksumList.h"' ok
try split '"join/ChecksumCheck.h"' refused
try join '"series/SeriesFolder.h"' ok
try join '"split/SplitRun.h"' refused
try join '"platform/Ui.h"' refused
try settings '"registry/Registry.h"' ok
try settings '"split/SplitPlan.h"' refused
exit "$failed"
