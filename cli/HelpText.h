#pragma once

#include <QString>

// Help texts as an 80-column terminal shows them.
namespace quorvix::cli {

inline constexpr int kHelpWidth = 79;

// Refills the text's paragraphs to width columns. A line at the margin starts a new paragraph when the
// line before it ends a sentence or a heading (".", ":", ")" or an empty line); any other line continues
// the paragraph above, and a line indented by n spaces continues it with a hanging indent of n. Usage
// lines ("Usage: ..." and the lines indented under it that name the program again) are broken at
// spaces only, each continuation indented under the first word after "Usage: ".
QString wrapHelp(const QString& text, int width = kHelpWidth);

} // namespace quorvix::cli
