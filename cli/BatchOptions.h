#pragma once

#include "cli/Verb.h"
#include "production/BatchPlan.h"

#include <optional>

// The command line of `batch`: its options, read into the texts of a plan, and the plan's problems in the
// options' words.
namespace quorvix::cli {

class BatchOptions {
public:
    explicit BatchOptions(VerbContext& context);

    // Parses the arguments after the verb's name. An exit status when the verb is to end here: 0 after
    // --help, 2 (the reason on stderr) for bad usage.
    std::optional<int> parse(const QStringList& arguments);

    // The texts as given. A pool's address accepted through them is noted on stderr when it shows its
    // password in `ps`.
    production::PlanTexts texts() const;
    bool json() const { return verb_.json(); }

    // Reports why no plan came of the options: exit status 2 for the options, 3 for a profile that cannot
    // be read.
    int refuse(const production::PlanProblem& problem);

private:
    VerbContext& context_;
    VerbParser verb_;
};

// The words of a plan's problem, as the options of `batch` name its fields.
QString batchProblemText(const production::PlanProblem& problem);

} // namespace quorvix::cli
