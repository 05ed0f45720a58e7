/*
 * Gives a peer one form whether it connected over an IPv4 or a dual-stack IPv6 socket, as a
 * network that covers exactly that one host.
 */
#pragma once
// The TCP peer as an IpNetwork (full-length prefix); IPv4-mapped IPv6 reported as IPv4.

#include "core/ip_network.hpp"

#include <boost/asio/ip/address.hpp>

#include <algorithm>

namespace qv::web::detail {

inline IpNetwork peer_network(const boost::asio::ip::address& address) {
  IpNetwork network;
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return peer_network(boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6()));
  }
  if (address.is_v4()) {
    auto bytes = address.to_v4().to_bytes();
    network.family = IpNetwork::Family::v4;
    std::copy(bytes.begin(), bytes.end(), network.bytes.begin());
    network.prefix = 32;
  } else {
    auto bytes = address.to_v6().to_bytes();
    network.family = IpNetwork::Family::v6;
    std::copy(bytes.begin(), bytes.end(), network.bytes.begin());
    network.prefix = 128;
  }
  return network;
}

}  // namespace qv::web::detail
