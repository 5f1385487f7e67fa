// `diag`: the diagnostics: `doctor` and its fix, the capability `matrix`, `insights` into
// the AI tools' usage and `ci-wait` for a pull request's checks.
#pragma once

#include "core/diag/ci_wait.h"
#include "core/diag/doctor.h"
#include "core/diag/insights.h"
#include "core/diag/matrix.h"
