#pragma once
// Base64 (RFC 4648, standard alphabet, padded) as key files carry it.

#include <cstdint>
#include <string_view>
#include <vector>

namespace ozn::dnssec {

// Decodes text into out (replacing what it held), skipping spaces, tabs and line ends between
// characters. False when text holds another character, its length is not a multiple of four, the
// padding is misplaced or the unused bits of the last character are not zero; out is then
// unspecified (the caller clears it when it held a secret).
bool decodeBase64(std::string_view text, std::vector<uint8_t>& out);

}  // namespace ozn::dnssec
