/*
 * Maps each unit result to its exit code and its name, with the name derived from the code except
 * where two results share one.
 */
#include "production/UnitResult.h"

namespace quorvix::production {

int exitCodeOf(UnitResult result) {
    switch (result) {
    case UnitResult::Ok:
        return kExitOk;
    case UnitResult::Port:
        return kExitPort;
    case UnitResult::WriteFailed:
        return kExitWriteFailed;
    case UnitResult::VerifyMismatch:
        return kExitVerifyMismatch;
    case UnitResult::ReadFailed:
        return kExitReadFailed;
    case UnitResult::AlreadyProgrammed:
        return kExitOk;
    }
    return kExitInternal;
}

QString resultName(UnitResult result) {
    // Tested first because its exit code equals that of Ok and would give the same name.
    if (result == UnitResult::AlreadyProgrammed)
        return QStringLiteral("already-programmed");
    return exitName(exitCodeOf(result));
}

} // namespace quorvix::production
