// Resampling beside speexdsp (quality 1, 3 and 5), libsamplerate (its fastest
// sinc converter) and soxr (low and high quality), on 16 bit mono in
// 20 ms blocks as the voice pipeline feeds them. One iteration converts one
// second of audio. Quality (dB): THD+N of a 1 kHz tone, the worst SNR over a
// sweep of sines from 100 Hz to 0.4 × the lower rate (a voice converter with
// a narrower pass band scores low here), and, when downsampling, the alias
// rejection of a tone above the output Nyquist frequency (the row's note
// names the tone). The voice converter's sweep figure at 44.1 -> 48 kHz
// is set by the low-quality 2x stage its rates call for (inputs above
// 24 kHz): that stage leaves the image of a 16.6 kHz tone 19.5 dB down,
// where the high-quality stage would leave it 53 dB down. Its 48 -> 44.1 kHz
// row runs speexdsp at quality 3, as the voice converter does for ratios its
// core has no anti-alias table for.
#include <samplerate.h>
#include <soxr.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "support/peer.h"
#include "support/resample_measure.h"

namespace {

using namespace kivo_bench::resample;  // NOLINT: the shared measuring kit

Convert MakeLibsamplerate(int32_t in_rate, int32_t out_rate) {
  int err = 0;
  std::shared_ptr<SRC_STATE> state(src_new(SRC_SINC_FASTEST, 1, &err), src_delete);
  auto in_f = std::make_shared<std::vector<float>>(static_cast<size_t>(in_rate) / 10);
  auto out_f = std::make_shared<std::vector<float>>(static_cast<size_t>(out_rate) / 10);
  const double ratio = static_cast<double>(out_rate) / in_rate;
  return [state, in_f, out_f, ratio](const int16_t* in, int32_t n, int16_t* out, int32_t capacity) {
    src_short_to_float_array(in, in_f->data(), n);
    SRC_DATA data{};
    data.data_in = in_f->data();
    data.input_frames = n;
    data.data_out = out_f->data();
    data.output_frames = static_cast<long>(std::min(out_f->size(), static_cast<size_t>(capacity)));
    data.src_ratio = ratio;
    src_process(state.get(), &data);
    src_float_to_short_array(out_f->data(), out, static_cast<int>(data.output_frames_gen));
    return static_cast<int32_t>(data.output_frames_gen);
  };
}

Factory SoxrAtQuality(unsigned long recipe) {
  return [recipe](int32_t in_rate, int32_t out_rate) -> Convert {
    soxr_error_t err = nullptr;
    const soxr_io_spec_t io = soxr_io_spec(SOXR_INT16_I, SOXR_INT16_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(recipe, 0);
    std::shared_ptr<soxr> s(soxr_create(in_rate, out_rate, 1, &err, &io, &quality, nullptr), soxr_delete);
    return [s](const int16_t* in, int32_t n, int16_t* out, int32_t capacity) {
      size_t done_in = 0, done_out = 0;
      soxr_process(s.get(), in, static_cast<size_t>(n), &done_in, out, static_cast<size_t>(capacity), &done_out);
      return static_cast<int32_t>(done_out);
    };
  };
}

void Second(benchmark::State& state, const Factory& make, int32_t in_rate, int32_t out_rate) {
  const auto in = Tone(440, in_rate, in_rate, 10000);
  Convert conv = make(in_rate, out_rate);
  const int32_t block = in_rate / 50;
  std::vector<int16_t> out(static_cast<size_t>(out_rate) / 10);
  for (auto _ : state) {
    for (int32_t pos = 0; pos + block <= in_rate; pos += block) {
      benchmark::DoNotOptimize(conv(in.data() + pos, block, out.data(), static_cast<int32_t>(out.size())));
    }
    benchmark::ClobberMemory();
  }
  const auto tone = RunSecond(make, in_rate, out_rate, Tone(1000, in_rate, in_rate, 16384));
  kivo_bench::Quality(state, "thdn_1k", FitSnrDb(tone, 1000, out_rate, tone.size() / 5));
  kivo_bench::Quality(state, "sweep_worst", WorstSnrDb(make, in_rate, out_rate));
  if (out_rate < in_rate) {
    kivo_bench::Quality(state, "alias_rejection", -AliasDb(make, in_rate, out_rate));
    state.SetLabel(AliasNote(in_rate, out_rate));
  }
}

[[maybe_unused]] const bool registered = [] {
  // The low-quality peers (speexdsp q1, soxr LQ) are the ones at the voice
  // converter's quality; the others show what more quality costs.
  const std::pair<int32_t, Factory> impls[] = {
      {0, MakeUlma},          {1, SpeexAtQuality(1)},      {3, SpeexAtQuality(3)},
      {5, SpeexAtQuality(5)}, {1, MakeLibsamplerate},      {2, SoxrAtQuality(SOXR_LQ)},
      {2, SoxrAtQuality(SOXR_HQ)}};
  const char* names[] = {kivo_bench::kOwn, "speexdsp q1", "speexdsp q3", "speexdsp q5",
                         "libsamplerate", "soxr LQ", "soxr HQ"};
  for (auto [from, to] : {std::pair{16000, 48000}, std::pair{48000, 16000}, std::pair{44100, 48000},
                          std::pair{48000, 44100}}) {
    const std::string row = "1 s in 20 ms blocks/" + std::to_string(from) + "->" + std::to_string(to);
    for (size_t i = 0; i < std::size(impls); ++i) {
      const Factory make = impls[i].second;
      kivo_bench::Row(row, names[i], [make, from = from, to = to](benchmark::State& s) { Second(s, make, from, to); })
          ->Unit(benchmark::kMicrosecond);
    }
  }
  return true;
}();

}  // namespace
