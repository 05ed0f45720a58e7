#pragma once

namespace qv::server {

// Assembles and runs the HTTP service until it is shut down. Returns the exit status:
// 0 after a normal shutdown, 101 when the launch (or the shutdown) fails.
int run_service();

}  // namespace qv::server
