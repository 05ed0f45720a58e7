/*
 * Picks the host backend from the configuration: the nftables one if it is named, the command one
 * for any other kind.
 */
#include "agent/backend.hpp"

#include "agent/command_backend.hpp"
#include "agent/nft_backend.hpp"

namespace qv::agent {

std::unique_ptr<Backend> make_backend(const AgentConfig& config, CommandRunner& runner, WallClock wall) {
  if (config.backend == BackendKind::nftables) return std::make_unique<NftBackend>(config, runner, std::move(wall));
  return std::make_unique<CommandBackend>(config, runner, std::move(wall));
}

}  // namespace qv::agent
