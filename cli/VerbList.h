// The verbs of quorvix-cli, one line each: QUORVIX_CLI_VERB(name) stands for the function
// `quorvix::cli::Verb nameVerb()` that the verb's own file defines. The order is that of `--help`.
// No include guard: cli/VerbTable.cpp includes this list twice.
QUORVIX_CLI_VERB(ports)
QUORVIX_CLI_VERB(detect)
QUORVIX_CLI_VERB(read)
QUORVIX_CLI_VERB(write)
QUORVIX_CLI_VERB(verify)
QUORVIX_CLI_VERB(profile)
QUORVIX_CLI_VERB(doctor)
QUORVIX_CLI_VERB(batch)
QUORVIX_CLI_VERB(log)
QUORVIX_CLI_VERB(pool)
