#pragma once
// One run of quorvane-admin: find the database, connect, check the schema, run the command.

#include "admin/cli.hpp"

namespace qv::admin {

// Returns the exit status: 0 done, 1 failed (after one ERROR line on standard error).
int run(const Invocation& invocation);

// The operator as recorded with central decisions: "login@host" (the login that sudo was
// run from, when it was).
std::string operator_name();

}  // namespace qv::admin
