#include "agent/AV1Encoder.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include <aom/aom_decoder.h>
#include <aom/aomcx.h>
#include <aom/aomdx.h>
#include <spdlog/spdlog.h>

#include "shared/ChromaRows.h"


namespace veltrix {
namespace {

// The tiles (four columns, two rows) and row multithreading only pay off with worker threads;
// more threads than tiles gain little.
constexpr unsigned kMaxEncoderThreads = 8;

// AV1's largest superblock, in samples.
constexpr int kLargestSuperblock = 128;

unsigned encoderThreads() {
    return std::clamp(std::thread::hardware_concurrency(), 1u, kMaxEncoderThreads);
}

// Reads a leading decimal integer the way std::stoi does (leading blanks, a sign, digits, any
// rest ignored); nothing for text that does not start with a number or leaves the 32-bit range.
std::optional<int> leadingInteger(const std::string& text) {
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(begin, &end, 10);
    if (end == begin || errno == ERANGE || value < INT_MIN || value > INT_MAX) return std::nullopt;
    return static_cast<int>(value);
}

// The probe of skipsUnchangedBlocks(): a small picture, then a wholly different one with only its
// first block marked changed. A library that honours the map codes that block again and shows the
// first picture everywhere away from it (the deblocking of the changed block's edges may reach a
// few samples into its neighbours, hence the margin).
constexpr int kProbeSize = 128;

void fillProbePicture(aom_image_t& image, int seed) {
    for (int plane = 0; plane < 3; ++plane) {
        const int size = plane == 0 ? kProbeSize : kProbeSize / 2;
        for (int y = 0; y < size; ++y)
            for (int x = 0; x < size; ++x)
                image.planes[plane][y * image.stride[plane] + x] =
                    static_cast<std::uint8_t>((x * 7 + y * 13) * (seed + 1) + seed * 101 + plane * 50);
    }
}

// One decoded plane's samples (8-bit or 16-bit) as values, row by row.
std::vector<int> decodedPlane(const aom_image_t& image, int plane) {
    std::vector<int> samples;
    const bool wide = (image.fmt & AOM_IMG_FMT_HIGHBITDEPTH) != 0;
    const unsigned rows = plane == AOM_PLANE_Y ? image.d_h : (image.d_h + 1) / 2;
    const unsigned columns = plane == AOM_PLANE_Y ? image.d_w : (image.d_w + 1) / 2;
    for (unsigned y = 0; y < rows; ++y) {
        const std::uint8_t* row = image.planes[plane] + static_cast<std::ptrdiff_t>(y) * image.stride[plane];
        for (unsigned x = 0; x < columns; ++x) samples.push_back(wide ? row[2 * x] | row[2 * x + 1] << 8 : row[x]);
    }
    return samples;
}

// Whether a plane `size` samples square shows the first picture again away from its first block
// (`block` samples square) and, for the luma plane, something new in that block.
bool planeShowsSkippedBlocks(const std::vector<int>& first, const std::vector<int>& second, int size, int block,
                             bool needsChange) {
    if (first.size() != std::size_t(size) * std::size_t(size) || second.size() != first.size()) return false;
    const int margin = 2 * block;
    bool changedBlockCoded = false;
    for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x) {
            const std::size_t at =
                static_cast<std::size_t>(y) * static_cast<std::size_t>(size) + static_cast<std::size_t>(x);
            if (x < block && y < block) {
                changedBlockCoded = changedBlockCoded || first[at] != second[at];
            } else if ((x >= margin || y >= margin) && first[at] != second[at]) {
                return false;
            }
        }
    return changedBlockCoded || !needsChange;
}

// Encodes the two probe pictures with the encoder's own settings at speed `cpuUsed` (the library
// may honour the map at some speeds only; the quality level is the default one) and decodes them.
bool probeUnchangedBlockSkipping(int cpuUsed) {
    aom_codec_enc_cfg_t config{};
    aom_codec_iface_t* encoderInterface = aom_codec_av1_cx();
    aom_codec_iface_t* decoderInterface = aom_codec_av1_dx();
    if (!encoderInterface || !decoderInterface ||
        aom_codec_enc_config_default(encoderInterface, &config, AOM_USAGE_REALTIME) != AOM_CODEC_OK) {
        return false;
    }
    config.g_w = kProbeSize;
    config.g_h = kProbeSize;
    config.g_timebase = {1, 30};
    config.rc_end_usage = AOM_CQ;
    config.kf_min_dist = 0;
    config.kf_max_dist = 60;
    config.g_error_resilient = AOM_ERROR_RESILIENT_DEFAULT;
    config.g_pass = AOM_RC_ONE_PASS;
    config.g_lag_in_frames = 0;
    config.g_threads = encoderThreads();
    aom_codec_ctx_t encoder{};
    if (aom_codec_enc_init(&encoder, encoderInterface, &config, 0) != AOM_CODEC_OK) return false;
    aom_codec_ctx_t decoder{};
    aom_codec_dec_cfg_t decoderConfig{};
    decoderConfig.threads = 1;
    if (aom_codec_dec_init(&decoder, decoderInterface, &decoderConfig, 0) != AOM_CODEC_OK) {
        aom_codec_destroy(&encoder);
        return false;
    }
    aom_codec_control(&encoder, AOME_SET_CPUUSED, cpuUsed);
    aom_codec_control(&encoder, AOME_SET_CQ_LEVEL, 45);
    aom_codec_control(&encoder, AV1E_SET_ROW_MT, 1);
    aom_codec_control(&encoder, AV1E_SET_TILE_COLUMNS, 2);
    aom_codec_control(&encoder, AV1E_SET_TILE_ROWS, 1);
    aom_image_t* picture = aom_img_alloc(nullptr, AOM_IMG_FMT_I420, kProbeSize, kProbeSize, 16);

    std::vector<int> decoded[2][3];
    bool ok = picture != nullptr;
    for (int frame = 0; ok && frame < 2; ++frame) {
        fillProbePicture(*picture, frame);
        if (frame == 1) {
            constexpr unsigned kBlocks = kProbeSize / ChangedBlocks::kBlockSize;
            std::vector<std::uint8_t> firstOnly(kBlocks * kBlocks, 0);
            firstOnly[0] = 1;
            aom_active_map_t map{firstOnly.data(), kBlocks, kBlocks};
            ok = aom_codec_control(&encoder, AOME_SET_ACTIVEMAP, &map) == AOM_CODEC_OK;
        }
        ok = ok && aom_codec_encode(&encoder, picture, frame, 1, frame == 0 ? AOM_EFLAG_FORCE_KF : 0) == AOM_CODEC_OK;
        aom_codec_iter_t packets = nullptr;
        while (const aom_codec_cx_pkt_t* packet = ok ? aom_codec_get_cx_data(&encoder, &packets) : nullptr) {
            if (packet->kind != AOM_CODEC_CX_FRAME_PKT) continue;
            ok = aom_codec_decode(&decoder, static_cast<const std::uint8_t*>(packet->data.frame.buf),
                                  packet->data.frame.sz, nullptr) == AOM_CODEC_OK;
            aom_codec_iter_t frames = nullptr;
            if (const aom_image_t* image = ok ? aom_codec_get_frame(&decoder, &frames) : nullptr) {
                for (int plane = 0; plane < 3; ++plane) decoded[frame][plane] = decodedPlane(*image, plane);
            }
        }
    }
    if (picture) aom_img_free(picture);
    aom_codec_destroy(&decoder);
    aom_codec_destroy(&encoder);
    for (int plane = 0; ok && plane < 3; ++plane) {
        const bool luma = plane == AOM_PLANE_Y;
        ok = planeShowsSkippedBlocks(decoded[0][plane], decoded[1][plane], luma ? kProbeSize : kProbeSize / 2,
                                     luma ? ChangedBlocks::kBlockSize : ChangedBlocks::kBlockSize / 2, luma);
    }
    return ok;
}

}  // namespace

AV1Encoder::~AV1Encoder() { release(); }

bool AV1Encoder::skipsUnchangedBlocks(int cpuUsed) {
    constexpr int kSpeeds = 11;
    static std::once_flag probed[kSpeeds];
    static bool skips[kSpeeds] = {};
    const int speed = std::clamp(cpuUsed, 0, kSpeeds - 1);
    std::call_once(probed[speed], [speed] {
        skips[speed] = probeUnchangedBlockSkipping(speed);
        spdlog::info("AV1Encoder: libaom {} at cpu-used={} {}", aom_codec_version_str(), speed,
                     skips[speed] ? "codes unchanged blocks as copies of the last frame"
                                  : "does not skip unchanged blocks; changed pictures are encoded whole");
    });
    return skips[speed];
}

int AV1Encoder::cpuUsedForPreset(const std::string& preset) {
    if (const auto number = leadingInteger(preset)) {
        return static_cast<int>(std::clamp<long long>(static_cast<long long>(*number) * 10 / 13, 0, 10));
    }
    static constexpr std::pair<const char*, int> kNames[] = {
        {"ultrafast", 10}, {"superfast", 10}, {"veryfast", 9}, {"faster", 9},
        {"fast", 8},       {"medium", 6},     {"slow", 4},     {"veryslow", 1},
    };
    for (const auto& [name, speed] : kNames) {
        if (preset == name) return speed;
    }
    return 8;
}

void AV1Encoder::release() {
    chromaPlanes_ = {};
    chromaCurrent_ = false;
    activeMapSet_ = false;
    activeMapRefused_ = false;
    if (codecOpen_) {
        aom_codec_destroy(&codec_);
        codecOpen_ = false;
    }
    frameCounter_ = 0;
    initialized_ = false;
}

void AV1Encoder::shutdown() { release(); }

bool AV1Encoder::initialize(const EncoderConfig& config) {
    release();
    width_ = config.width & ~1;
    height_ = config.height & ~1;
    fps_ = config.fps;
    bitrateKbps_ = config.bitrateKbps;
    configuredBitrateKbps_ = config.bitrateKbps;
    followsRate_ = false;
    keyframeInterval_ = config.keyframeInterval;
    cqLevel_ = std::clamp(config.crf, 0, 63);
    preset_ = config.preset;
    cpuUsed_ = cpuUsedForPreset(preset_);
    const int cpuUsed = cpuUsed_;

    aom_codec_iface_t* iface = aom_codec_av1_cx();
    if (!iface) {
        spdlog::error("AV1Encoder: aom_codec_av1_cx() returned null");
        return false;
    }
    if (const aom_codec_err_t err = aom_codec_enc_config_default(iface, &config_, AOM_USAGE_REALTIME)) {
        spdlog::error("AV1Encoder: aom_codec_enc_config_default failed: {}", aom_codec_err_to_string(err));
        return false;
    }
    config_.g_w = static_cast<unsigned>(std::max(width_, 0));
    config_.g_h = static_cast<unsigned>(std::max(height_, 0));
    config_.g_timebase = {1, fps_};
    config_.rc_target_bitrate = static_cast<unsigned>(std::max(bitrateKbps_, 0));
    config_.rc_end_usage = followsRate_ ? AOM_CBR : AOM_CQ;
    config_.kf_min_dist = 0;
    config_.kf_max_dist = static_cast<unsigned>(std::max(keyframeInterval_, 0));
    config_.g_error_resilient = AOM_ERROR_RESILIENT_DEFAULT;
    config_.g_pass = AOM_RC_ONE_PASS;
    config_.g_lag_in_frames = 0;
    // When it follows a rate, the rate holds over about a second, not the library's six: a key
    // frame's overshoot is paid back by the frames right after it instead of being followed by
    // seconds of frames above the rate, which on a slow path only wait in its queue.
    config_.rc_buf_sz = kRateWindowMs;
    config_.rc_buf_initial_sz = kRateWindowMs / 2;
    config_.rc_buf_optimal_sz = kRateWindowMs * 3 / 5;
    config_.g_threads = encoderThreads();

    if (const aom_codec_err_t err = aom_codec_enc_init(&codec_, iface, &config_, 0)) {
        spdlog::error("AV1Encoder: aom_codec_enc_init failed: {}", aom_codec_err_to_string(err));
        return false;
    }
    codecOpen_ = true;

    const auto control = [this](int id, const char* name, int value) {
        if (const aom_codec_err_t err = aom_codec_control(&codec_, id, value)) {
            spdlog::warn("AV1Encoder: aom_codec_control({}) failed: {}", name, aom_codec_err_to_string(err));
        }
    };
    control(AOME_SET_CPUUSED, "AOME_SET_CPUUSED", cpuUsed);
    control(AOME_SET_CQ_LEVEL, "AOME_SET_CQ_LEVEL", cqLevel_);
    control(AV1E_SET_ROW_MT, "AV1E_SET_ROW_MT", 1);
    control(AV1E_SET_TILE_COLUMNS, "AV1E_SET_TILE_COLUMNS", 2);
    control(AV1E_SET_TILE_ROWS, "AV1E_SET_TILE_ROWS", 1);

    // The U and V planes of the picture handed to the library, filled by every encode().
    chromaPlanes_.assign(static_cast<std::size_t>(width_ / 2) * static_cast<std::size_t>(height_ / 2) * 2, 0);

    initialized_ = true;
    frameCounter_ = 0;
    spdlog::info("AV1Encoder: initialized ({}x{} @ {} fps, CQ {}, bitrate {} kbps, cpu-used={})", config.width,
                 config.height, fps_, cqLevel_, bitrateKbps_, cpuUsed);
    return true;
}

bool AV1Encoder::wrapPicture(const std::uint8_t* nv12, const ChangedBlocks* changed) {
    // The caller's buffer is described as planar 4:2:0 in place: the Y plane is used as it is (the
    // library copies its input anyway) and only the chroma planes are repointed at their split.
    // Splitting here is cheaper than giving the library NV12 itself, which it splits sample by
    // sample; the picture, and so the stream, is the same either way. libaom only reads the input.
    if (!aom_img_wrap(&image_, AOM_IMG_FMT_I420, config_.g_w, config_.g_h, 1, const_cast<std::uint8_t*>(nv12))) {
        spdlog::error("AV1Encoder: aom_img_wrap failed ({}x{})", width_, height_);
        chromaCurrent_ = false;
        return false;
    }
    const std::size_t planeSize = chromaPlanes_.size() / 2;
    const std::size_t chromaWidth = static_cast<std::size_t>(width_ / 2);
    const std::uint8_t* interleaved = nv12 + static_cast<std::size_t>(width_) * static_cast<std::size_t>(height_);
    std::uint8_t* cb = chromaPlanes_.data();
    std::uint8_t* cr = chromaPlanes_.data() + planeSize;
    if (changed && chromaCurrent_) {
        // The rows of unchanged blocks still hold the last picture's split.
        constexpr int kChromaRowsPerBlock = ChangedBlocks::kBlockSize / 2;
        const int chromaRows = height_ / 2;
        for (int row = 0; row < changed->rows(); ++row) {
            bool any = false;
            for (int column = 0; column < changed->columns() && !any; ++column) any = changed->isChanged(column, row);
            if (!any) continue;
            const int first = row * kChromaRowsPerBlock;
            const auto count = static_cast<std::size_t>(std::min(kChromaRowsPerBlock, chromaRows - first));
            const std::size_t offset = static_cast<std::size_t>(first) * chromaWidth;
            chroma::deinterleaveRow(interleaved + offset * 2, cb + offset, cr + offset, count * chromaWidth);
        }
    } else {
        // Both chroma layouts have no padding between rows, so the whole plane splits in one run.
        chroma::deinterleaveRow(interleaved, cb, cr, planeSize);
    }
    chromaCurrent_ = true;
    image_.planes[AOM_PLANE_U] = cb;
    image_.planes[AOM_PLANE_V] = cr;
    return true;
}

bool AV1Encoder::setActiveBlocks(const ChangedBlocks* changed) {
    if (!changed && !activeMapSet_) return true;
    aom_active_map_t map{};
    if (changed) {
        map.active_map = const_cast<std::uint8_t*>(changed->data());  // only read by the library
        map.rows = static_cast<unsigned>(changed->rows());
        map.cols = static_cast<unsigned>(changed->columns());
    } else {
        // No map: the library codes every block again.
        map.rows = static_cast<unsigned>((height_ + ChangedBlocks::kBlockSize - 1) / ChangedBlocks::kBlockSize);
        map.cols = static_cast<unsigned>((width_ + ChangedBlocks::kBlockSize - 1) / ChangedBlocks::kBlockSize);
    }
    if (const aom_codec_err_t err = aom_codec_control(&codec_, AOME_SET_ACTIVEMAP, &map)) {
        spdlog::warn("AV1Encoder: aom_codec_control(AOME_SET_ACTIVEMAP) failed: {}", aom_codec_err_to_string(err));
        return false;
    }
    activeMapSet_ = changed != nullptr;
    return true;
}

bool AV1Encoder::checkPicture(const std::uint8_t* nv12, int width, int height) const {
    if (!initialized_) {
        spdlog::error("AV1Encoder: encode called before initialization");
        return false;
    }
    if (width != width_ || height != height_) {
        spdlog::error("AV1Encoder: frame dimensions {}x{} do not match configured {}x{}", width, height, width_,
                      height_);
        return false;
    }
    if (!nv12) {
        spdlog::error("AV1Encoder: encode called without a picture");
        return false;
    }
    return true;
}

std::unique_ptr<EncodedFrame> AV1Encoder::encode(const std::uint8_t* nv12, int width, int height,
                                                 std::int64_t timestampMs, bool forceKeyFrame) {
    if (!checkPicture(nv12, width, height) || !wrapPicture(nv12, nullptr)) return nullptr;
    // A map left from encodeChanged() would let the library skip blocks of this whole picture.
    if (!setActiveBlocks(nullptr)) return nullptr;
    return encodePicture(timestampMs, forceKeyFrame);
}

std::unique_ptr<EncodedFrame> AV1Encoder::encodeChanged(const std::uint8_t* nv12, int width, int height,
                                                        std::int64_t timestampMs, const ChangedBlocks& changed) {
    if (!checkPicture(nv12, width, height)) return nullptr;
    if (changed.width() != width_ || changed.height() != height_) {
        spdlog::error("AV1Encoder: changed blocks of {}x{} do not fit the configured {}x{}", changed.width(),
                      changed.height(), width_, height_);
        return nullptr;
    }
    // The library decides per superblock whether to code it: one that holds marked and unmarked
    // blocks may be copied whole, marked blocks and all (libaom 3.12 showed a changing corner
    // stale that way, at 17 dB). So whole superblocks of the largest size are marked.
    activeBlocks_ = changed;
    activeBlocks_.widenToSquares(kLargestSuperblock / ChangedBlocks::kBlockSize);
    if (!wrapPicture(nv12, &activeBlocks_)) return nullptr;
    // A library that would not copy the unmarked blocks exactly gets no map: it codes them all.
    // One that refuses the map once is not asked again while this configuration lasts.
    // Nor does a map that, widened, marks much of the picture.
    const bool mapped = !activeMapRefused_ && activeBlocks_.small() && skipsUnchangedBlocks(cpuUsed_);
    if (mapped && !setActiveBlocks(&activeBlocks_)) activeMapRefused_ = true;
    if ((!mapped || activeMapRefused_) && !setActiveBlocks(nullptr)) return nullptr;
    return encodePicture(timestampMs, false);
}

std::unique_ptr<EncodedFrame> AV1Encoder::encodePicture(std::int64_t timestampMs, bool forceKeyFrame) {
    const aom_enc_frame_flags_t flags = forceKeyFrame ? AOM_EFLAG_FORCE_KF : 0;
    if (const aom_codec_err_t err = aom_codec_encode(&codec_, &image_, frameCounter_, 1, flags)) {
        spdlog::error("AV1Encoder: aom_codec_encode failed: {}", aom_codec_err_to_string(err));
        return nullptr;
    }
    ++frameCounter_;

    aom_codec_iter_t iterator = nullptr;
    while (const aom_codec_cx_pkt_t* packet = aom_codec_get_cx_data(&codec_, &iterator)) {
        if (packet->kind != AOM_CODEC_CX_FRAME_PKT) continue;
        auto frame = std::make_unique<EncodedFrame>();
        const auto* bytes = static_cast<const std::uint8_t*>(packet->data.frame.buf);
        frame->data.assign(bytes, bytes + packet->data.frame.sz);
        frame->timestamp = timestampMs;
        frame->keyFrame = (packet->data.frame.flags & AOM_FRAME_IS_KEY) != 0;
        frame->pts = packet->data.frame.pts;
        spdlog::trace("AV1Encoder: encoded frame {} ({} bytes, {})", frameCounter_ - 1, frame->data.size(),
                      frame->keyFrame ? "keyframe" : "delta");
        return frame;
    }
    spdlog::debug("AV1Encoder: no output packet yet (buffering)");
    return nullptr;
}

void AV1Encoder::updateBitrate(int kbps) {
    if (!initialized_) {
        spdlog::warn("AV1Encoder: updateBitrate called before initialization");
        return;
    }
    if (kbps <= 0) {
        spdlog::warn("AV1Encoder: ignoring invalid bitrate {} kbps", kbps);
        return;
    }
    bitrateKbps_ = kbps;
    config_.rc_target_bitrate = static_cast<unsigned>(kbps);
    followsRate_ = kbps < configuredBitrateKbps_;
    config_.rc_end_usage = followsRate_ ? AOM_CBR : AOM_CQ;
    // A picture that changes more than the rate carries even at the coarsest quantiser (scrolled
    // text) comes fewer times a second: the library skips frames rather than overrun the rate.
    config_.rc_dropframe_thresh = followsRate_ ? kDropFrameThreshold : 0;
    if (const aom_codec_err_t err = aom_codec_enc_config_set(&codec_, &config_)) {
        spdlog::warn("AV1Encoder: config update failed: {}", aom_codec_err_to_string(err));
    }
    // 0: no limit of the key frames' size.
    const unsigned keyFrameLimit = followsRate_ ? static_cast<unsigned>(keyFrameLimitPercent(fps_)) : 0u;
    if (const aom_codec_err_t err = aom_codec_control(&codec_, AOME_SET_MAX_INTRA_BITRATE_PCT, keyFrameLimit)) {
        spdlog::warn("AV1Encoder: aom_codec_control(AOME_SET_MAX_INTRA_BITRATE_PCT) failed: {}",
                     aom_codec_err_to_string(err));
    }
    spdlog::info("AV1Encoder: bitrate updated to {} kbps ({})", kbps,
                 followsRate_ ? "following the path's rate" : "constant quality");
}

int AV1Encoder::keyFrameLimitPercent(int fps) {
    // A key frame of kKeyFrameAimMs at the rate is fps x kKeyFrameAimMs / 1000 frames' worth.
    return std::max(100, std::max(fps, 1) * kKeyFrameAimMs / 10);
}

}  // namespace veltrix
