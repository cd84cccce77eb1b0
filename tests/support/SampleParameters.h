#pragma once

// One module's parameters for the tests: as a value, as quorvix-cli's seven parameter flags and in a
// profile file.

#include "core/ModuleParameters.h"

#include <QString>
#include <QStringList>
#include <QTemporaryDir>

namespace quorvix::testsupport {

// 434.100 MHz, 19200bps, 9 (MAX), 115200bps, Even Parity, NET ID 321, NODE ID 000000000ABC: every field
// but the power differs from what a new module holds.
core::ModuleParameters sampleParameters();

// The protocol's worked example: 470 MHz, 9600bps, 9 (MAX), 9600bps, Disable, NET ID 12345, NODE ID
// 123456789012, whose write frame is C3 343730303030 33393330 0000 3039 123456789012 00…00 D2.
core::ModuleParameters workedExampleParameters();

// sampleParameters() as the command line's seven flags, in the words people type.
const QStringList& sampleParameterFlags();

// Writes a profile file (quorvix-profile, version 1) named name that holds parameters, as profile.json
// in dir. Its path, or nothing when the file could not be written whole.
QString writeSampleProfile(const QTemporaryDir& dir, const QString& name,
                           const core::ModuleParameters& parameters = sampleParameters());

} // namespace quorvix::testsupport
