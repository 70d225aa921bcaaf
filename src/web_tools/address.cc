/*
 * Judges an address against fixed lists of non-public ranges; whatever matches none of them counts
 * as public. is_public_address picks the check by family, and the IPv6 check hands addresses that
 * embed an IPv4 one back to the IPv4 check, so both families share kBlocks.
 */
#include "web_tools/address.h"

#include <array>
#include <cstdint>

namespace brelm::web_tools {

bool is_public_ipv4(const boost::asio::ip::address_v4& address) {
  struct Block {
    std::uint32_t base;
    int prefix;
  };
  // The low bits of a base beyond its prefix must be zero, or the masked comparison can never
  // match.
  static constexpr Block kBlocks[] = {
      {0x00000000, 8},   // this network
      {0x0A000000, 8},   // private
      {0x64400000, 10},  // shared address space
      {0x7F000000, 8},   // loopback
      {0xA9FE0000, 16},  // link-local
      {0xAC100000, 12},  // private
      {0xC0000000, 24},  // protocol assignments
      {0xC0000200, 24},  // documentation
      {0xC0A80000, 16},  // private
      {0xC6120000, 15},  // benchmarking
      {0xC6336400, 24},  // documentation
      {0xCB007100, 24},  // documentation
      {0xE0000000, 4},   // multicast
      {0xF0000000, 4},   // reserved, broadcast
  };
  const std::uint32_t a = address.to_uint();
  for (const Block& b : kBlocks) {
    const std::uint32_t mask = ~std::uint32_t(0) << (32 - b.prefix);
    if ((a & mask) == b.base) return false;
  }
  return true;
}

bool is_public_ipv6(const boost::asio::ip::address_v6& address) {
  const auto bytes = address.to_bytes();
  auto group = [&](int i) { return std::uint16_t(bytes[2 * i] << 8 | bytes[2 * i + 1]); };
  auto last_v4 = [&] {
    return boost::asio::ip::address_v4(boost::asio::ip::address_v4::bytes_type{
        bytes[12], bytes[13], bytes[14], bytes[15]});
  };
  if (address.is_v4_mapped()) return is_public_ipv4(last_v4());
  if (group(0) == 0x64 && group(1) == 0xff9b && group(2) == 0 && group(3) == 0 && group(4) == 0) {
    return is_public_ipv4(last_v4());
  }
  bool first_96_zero = true;
  for (int i = 0; i < 12; ++i) first_96_zero = first_96_zero && bytes[i] == 0;
  if (first_96_zero) return false;  // ::, ::1 and IPv4-compatible addresses
  if (bytes[0] == 0xff) return false;                                   // multicast
  if (group(0) == 0x2001 && group(1) == 0x0db8) return false;           // documentation
  if (group(0) == 0x2001 && group(1) == 0x0000) return false;           // Teredo
  if (group(0) == 0x2002) return false;                                 // 6to4
  // The mask keeps the top two bits of the second byte, so fe80 to febf match.
  if (bytes[0] == 0xfe && (bytes[1] & 0xc0) == 0x80) return false;      // link-local
  if ((bytes[0] & 0xfe) == 0xfc) return false;                          // unique local
  return true;
}

bool is_public_address(const boost::asio::ip::address& address) {
  return address.is_v4() ? is_public_ipv4(address.to_v4()) : is_public_ipv6(address.to_v6());
}

}  // namespace brelm::web_tools
