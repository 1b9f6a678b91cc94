/*
 * Builds H.264 parameter sets and one intra picture bit by bit. BitWriter collects each payload
 * most significant bit first, and nal() puts the header byte before it and escapes it. The decoder
 * description wraps both parameter sets, while keyFrame() emits a slice whose header fields depend
 * on values written in those sets, so the two sides must change together.
 */
#include "remote_page/PcmH264.hpp"

namespace kestro::testing {
namespace {

class BitWriter {
public:
  void bits(std::uint32_t value, int count) {
    for (int i = count - 1; i >= 0; --i) {
      bit((value >> i) & 1);
    }
  }
  void bit(unsigned value) {
    current_ = static_cast<std::uint8_t>((current_ << 1) | (value & 1));
    if (++filled_ == 8) {
      bytes_.push_back(current_);
      current_ = 0;
      filled_ = 0;
    }
  }
  // Unsigned Exp-Golomb.
  void ue(std::uint32_t value) {
    // Writes value + 1 in binary after as many zeros as it has bits beyond the first. For 7, coded
    // is 8 and length is 3, giving 000 1000; for 0 the result is the single bit 1.
    std::uint32_t coded = value + 1;
    int length = 0;
    while ((coded >> length) > 1) {
      ++length;
    }
    bits(0, length);
    bits(coded, length + 1);
  }
  void se(std::int32_t value) {
    // Zero and negative numbers take even codes, positive ones odd: 0, 1, -1, 2 become 0, 1, 2, 3.
    ue(value <= 0 ? static_cast<std::uint32_t>(-2 * value)
                  : static_cast<std::uint32_t>(2 * value - 1));
  }
  bool aligned() const { return filled_ == 0; }
  void alignZero() {
    while (!aligned()) {
      bit(0);
    }
  }
  void trailing() {
    bit(1);
    alignZero();
  }
  // Bits of an unfinished byte are not included, so the payload has to be finished with trailing()
  // first.
  const std::vector<std::uint8_t> &bytes() const { return bytes_; }

private:
  std::vector<std::uint8_t> bytes_;
  std::uint8_t current_ = 0;
  int filled_ = 0;
};

// NAL unit: header byte, then the payload with emulation-prevention bytes.
std::vector<std::uint8_t> nal(std::uint8_t header, const std::vector<std::uint8_t> &rbsp) {
  std::vector<std::uint8_t> out{header};
  int zeros = 0;
  for (auto byte : rbsp) {
    // Two zeros followed by a byte of 0 to 3 could be taken for a start code, so 00 00 01 becomes
    // 00 00 03 01. The count restarts after the inserted 3.
    if (zeros >= 2 && byte <= 3) {
      out.push_back(3);
      zeros = 0;
    }
    out.push_back(byte);
    zeros = byte == 0 ? zeros + 1 : 0;
  }
  return out;
}

} // namespace

std::vector<std::uint8_t> PcmH264::sequenceParameterSet() const {
  BitWriter w;
  w.bits(66, 8);   // baseline profile
  w.bits(0xC0, 8); // constraint_set0 and constraint_set1
  w.bits(30, 8);   // level 3.0
  w.ue(0);         // seq_parameter_set_id
  w.ue(0);         // log2_max_frame_num_minus4
  w.ue(2);         // pic_order_cnt_type
  w.ue(1);         // max_num_ref_frames
  w.bit(0);        // gaps_in_frame_num_value_allowed_flag
  // Sizes are coded in macroblocks minus one: 64 pixels give 3.
  w.ue(static_cast<std::uint32_t>(width / 16 - 1));
  w.ue(static_cast<std::uint32_t>(height / 16 - 1));
  w.bit(1); // frame_mbs_only_flag
  w.bit(1); // direct_8x8_inference_flag
  w.bit(0); // frame_cropping_flag
  w.bit(0); // vui_parameters_present_flag
  w.trailing();
  return nal(0x67, w.bytes());
}

std::vector<std::uint8_t> PcmH264::pictureParameterSet() const {
  BitWriter w;
  w.ue(0);      // pic_parameter_set_id
  w.ue(0);      // seq_parameter_set_id
  w.bit(0);     // entropy_coding_mode_flag (CAVLC)
  w.bit(0);     // bottom_field_pic_order_in_frame_present_flag
  w.ue(0);      // num_slice_groups_minus1
  w.ue(0);      // num_ref_idx_l0_default_active_minus1
  w.ue(0);      // num_ref_idx_l1_default_active_minus1
  w.bit(0);     // weighted_pred_flag
  w.bits(0, 2); // weighted_bipred_idc
  w.se(0);      // pic_init_qp_minus26
  w.se(0);      // pic_init_qs_minus26
  w.se(0);      // chroma_qp_index_offset
  w.bit(1);     // deblocking_filter_control_present_flag
  w.bit(0);     // constrained_intra_pred_flag
  w.bit(0);     // redundant_pic_cnt_present_flag
  w.trailing();
  return nal(0x68, w.bytes());
}

std::vector<std::uint8_t> PcmH264::description() const {
  auto sps = sequenceParameterSet();
  auto pps = pictureParameterSet();
  // sps[0] is the NAL header, so the profile, constraint and level bytes sit at 1 to 3. None of
  // them is zero, so no escape byte can shift them.
  std::vector<std::uint8_t> out{1, sps[1], sps[2], sps[3], 0xFF, 0xE1};
  out.push_back(static_cast<std::uint8_t>(sps.size() >> 8));
  out.push_back(static_cast<std::uint8_t>(sps.size()));
  out.insert(out.end(), sps.begin(), sps.end());
  out.push_back(1);
  out.push_back(static_cast<std::uint8_t>(pps.size() >> 8));
  out.push_back(static_cast<std::uint8_t>(pps.size()));
  out.insert(out.end(), pps.begin(), pps.end());
  return out;
}

std::vector<std::uint8_t> PcmH264::keyFrame(std::uint8_t luma, std::uint8_t cb,
                                            std::uint8_t cr) const {
  BitWriter w;
  w.ue(0);      // first_mb_in_slice
  w.ue(7);      // slice_type: I, all slices
  w.ue(0);      // pic_parameter_set_id
  // Four bits, because the sequence set writes log2_max_frame_num_minus4 as 0. Its order count
  // type 2 is why no order count follows idr_pic_id.
  w.bits(0, 4); // frame_num
  w.ue(0);      // idr_pic_id
  w.bit(0);     // no_output_of_prior_pics_flag
  w.bit(0);     // long_term_reference_flag
  w.se(0);      // slice_qp_delta
  w.ue(1);      // disable_deblocking_filter_idc
  const int macroblocks = (width / 16) * (height / 16);
  for (int mb = 0; mb < macroblocks; ++mb) {
    w.ue(25); // mb_type I_PCM
    // PCM samples start on a byte boundary, and the 384 sample bytes of a macroblock keep it. A
    // 64x64 picture has 16 macroblocks.
    w.alignZero();
    for (int i = 0; i < 256; ++i) {
      w.bits(luma, 8);
    }
    for (int i = 0; i < 64; ++i) {
      w.bits(cb, 8);
    }
    for (int i = 0; i < 64; ++i) {
      w.bits(cr, 8);
    }
  }
  w.trailing();
  auto unit = nal(0x65, w.bytes());
  std::vector<std::uint8_t> out;
  // The length is that of the escaped unit, header byte included, high byte first.
  for (int shift = 24; shift >= 0; shift -= 8) {
    out.push_back(static_cast<std::uint8_t>(unit.size() >> shift));
  }
  out.insert(out.end(), unit.begin(), unit.end());
  return out;
}

} // namespace kestro::testing
