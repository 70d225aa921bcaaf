// Which addresses web fetch may contact: public Internet addresses only, so
// a model (or a page redirecting it) cannot reach the user's own machine,
// private network or a cloud metadata service.
// Pure; thread-safe.
#pragma once

#include <boost/asio/ip/address.hpp>

namespace brelm::web_tools {

// False for this-network, private, shared (CGNAT), loopback, link-local,
// protocol-assignment, documentation, benchmarking, multicast and reserved
// blocks (broadcast included).
bool is_public_ipv4(const boost::asio::ip::address_v4& address);

// IPv4-mapped and NAT64 (64:ff9b::/96) addresses are judged by their IPv4
// part; unspecified, loopback, IPv4-compatible, multicast, documentation,
// Teredo, 6to4, link-local and unique-local addresses are not public.
bool is_public_ipv6(const boost::asio::ip::address_v6& address);

bool is_public_address(const boost::asio::ip::address& address);

}  // namespace brelm::web_tools
