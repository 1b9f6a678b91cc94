#pragma once

// Largest byte-mode payload of each version at each level, from the capacity table of
// ISO/IEC 18004 (Table 7), written out independently of the encoder's own tables.

#include <array>

#include "qr/QRCode.hpp"

namespace kestro::testing {

inline constexpr std::array<std::array<int, 41>, 4> byteCapacity{{
    {0,    17,   32,   53,   78,   106,  134,  154,  192,  230,  271,  321,  367,  425,
     458,  520,  586,  644,  718,  792,  858,  929,  1003, 1091, 1171, 1273, 1367, 1465,
     1528, 1628, 1732, 1840, 1952, 2068, 2188, 2303, 2431, 2563, 2699, 2809, 2953}, // L
    {0,    14,   26,   42,   62,   84,   106,  122,  152,  180,  213,  251,  287,  331,
     362,  412,  450,  504,  560,  624,  666,  711,  779,  857,  911,  997,  1059, 1125,
     1190, 1264, 1370, 1452, 1538, 1628, 1722, 1809, 1911, 1989, 2099, 2213, 2331}, // M
    {0,   11,  20,  32,   46,   60,   74,   86,   108,  130,  151,  177,  203, 241,
     258, 292, 322, 364,  394,  442,  482,  509,  565,  611,  661,  715,  751, 805,
     868, 908, 982, 1030, 1112, 1168, 1228, 1283, 1351, 1423, 1499, 1579, 1663}, // Q
    {0,   7,   14,  24,  34,  44,  58,  64,  84,   98,   119,  137,  155, 177,
     194, 220, 250, 280, 310, 338, 382, 403, 439,  461,  511,  535,  593, 625,
     658, 698, 742, 790, 842, 898, 958, 983, 1051, 1093, 1139, 1219, 1273}, // H
}};

inline int capacity(ErrorCorrection level, int version) {
  return byteCapacity[static_cast<std::size_t>(level)][static_cast<std::size_t>(version)];
}

} // namespace kestro::testing
