#pragma once

#include <QString>

// Names that people type (station, operator) are data: they reach logs, the pool and other people's
// screens whatever they hold. Wherever one is printed for people it goes through nameText, so a name can
// neither break a line, move the cursor nor forge a line of its own ("bench\nstation X: passed 9").
namespace quorvix::production {

// The name as one line of plain text: a backslash becomes "\\", newline, tab and carriage return become
// "\n", "\t" and "\r", every other control character (C0, DEL, C1) "\xNN", and the line and paragraph
// separators and the bidirectional controls "\uNNNN". Everything else, unicode letters included, is kept.
QString nameText(const QString& name);

// Whether a name is blank: empty, or nothing but white space once trimmed. A blank --station or
// --operator is refused: a record must say who and where.
bool isBlankName(const QString& name);
// The refusal of a blank name given as option ("--station"), for the command lines.
QString blankNameRefusal(const QString& option, const QString& given);

} // namespace quorvix::production
