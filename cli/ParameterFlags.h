#pragma once

#include "core/ModuleParameters.h"

#include <QCommandLineParser>
#include <QString>

#include <cstdint>
#include <optional>

// The parameter flags of `write` and `verify`, in the window's units and with its lists:
//   --freq-mhz 434.1       MHz with up to three decimals (kHz precision), 135 to 650
//   --air-rate 9600        the rate, its label ("9600bps") or its index in the list (3)
//   --power 9              the level 0 to 9, its label ("9 (MAX)"), or min / max
//   --uart-rate 115200     as --air-rate, from the module's serial rate list
//   --parity even          none / odd / even, the label ("Even Parity") or the index (2)
//   --net-id 12345         0 to 65535
//   --node-id 0000000000AB always hexadecimal (12345 is 0x12345): 1 to 12 digits, 0x allowed,
//                          000000000001 to FFFFFFFFFFFE
// With a profile, the flags given override its values; without one, all seven are needed.
namespace quorvix::cli {

// Each parser gives the value, or nothing with *error saying why in words that name the flag.
std::optional<std::int32_t> parseFreqMHz(const QString& text, QString* error);
std::optional<std::uint32_t> parseNetId(const QString& text, QString* error);
std::optional<std::uint64_t> parseNodeId(const QString& text, QString* error);

enum class ListFlag { AirRate, Power, UartRate, Parity };
std::optional<int> parseListFlag(ListFlag flag, const QString& text, QString* error);

void addParameterOptions(QCommandLineParser& parser);

// Whether any parameter flag was given.
bool anyParameterFlag(const QCommandLineParser& parser);

// The settings the flags make of base (a profile's settings), or, without a base, of the flags alone,
// which then must all be given. Nothing, with *error, for a bad or missing flag.
std::optional<core::ModuleParameters> applyParameterFlags(const QCommandLineParser& parser,
                                                          const std::optional<core::ModuleParameters>& base,
                                                          QString* error);

} // namespace quorvix::cli
