#pragma once

#include <string>
#include <vector>

#include <aom/aom_encoder.h>
#include <aom/aom_image.h>

#include "agent/IVideoEncoder.h"

namespace veltrix {

// AV1 on libaom, tuned for live screen sharing: real-time usage, no look-ahead, error-resilient
// frames, constant-quality rate control, key frames at least every `keyframeInterval` frames and
// on demand. Used on the capture thread only.
//
// A bitrate below the configured one (updateBitrate) is a rate the path can carry: the encoder
// then follows it (constant bitrate) and limits its key frames to about a quarter second of it
// where the picture allows, for a key frame at constant quality is several times the
// size a slow path can carry in time. The configured bitrate or more returns it to constant
// quality.
class AV1Encoder final : public IVideoEncoder {
public:
    AV1Encoder() = default;
    ~AV1Encoder() override;
    AV1Encoder(const AV1Encoder&) = delete;
    AV1Encoder& operator=(const AV1Encoder&) = delete;

    bool initialize(const EncoderConfig& config) override;
    void shutdown() override;
    std::unique_ptr<EncodedFrame> encode(const std::uint8_t* nv12, int width, int height, std::int64_t timestampMs,
                                         bool forceKeyFrame) override;
    std::unique_ptr<EncodedFrame> encodeChanged(const std::uint8_t* nv12, int width, int height,
                                                std::int64_t timestampMs, const ChangedBlocks& changed) override;
    bool isInitialized() const override { return initialized_; }
    void updateBitrate(int kbps) override;
    QSize configuredSize() const override { return {width_, height_}; }

    // The library's speed setting (cpu-used, 0..10) for a preset: a decimal number n gives
    // n x 10 / 13 clamped to 0..10; otherwise a name ("ultrafast" ... "veryslow"); anything else 8.
    static int cpuUsedForPreset(const std::string& preset);

    // Whether this libaom, at speed `cpuUsed` and otherwise with this encoder's settings, codes the
    // blocks its active map marks inactive as copies of the last frame. Found out once per process
    // and speed by encoding and decoding a small picture; where it does not, encodeChanged()
    // encodes whole pictures. (libaom 3.6 accepts the map but never applies it.)
    static bool skipsUnchangedBlocks(int cpuUsed = cpuUsedForPreset("8"));

    // The time a key frame may take at the rate followed, and the library's key-frame limit (in
    // percent of an average frame) that keeps it within that at `fps`. The library overshoots
    // its limit on a picture full of text, so the limit aims at kKeyFrameAimMs. (A picture can
    // need more even at the coarsest quantiser: 640x360 of dense text about 80 KB.)
    static constexpr int kKeyFrameMs = 250;
    static constexpr int kKeyFrameAimMs = 150;
    static int keyFrameLimitPercent(int fps);
    // The time over which the rate followed holds (the rate control's buffer).
    static constexpr unsigned kRateWindowMs = 1000;
    // While it follows a rate, the library skips a frame when its buffer falls below this share
    // (in percent) of the optimal level.
    static constexpr unsigned kDropFrameThreshold = 30;
    // Whether the encoder follows a rate below the configured one.
    bool followsRate() const { return followsRate_; }

private:
    void release();
    bool checkPicture(const std::uint8_t* nv12, int width, int height) const;
    // `changed`: split only the chroma rows of changed blocks (the rest is the last picture's).
    bool wrapPicture(const std::uint8_t* nv12, const ChangedBlocks* changed);
    // Tells the library which blocks to code; null codes them all.
    bool setActiveBlocks(const ChangedBlocks* changed);
    std::unique_ptr<EncodedFrame> encodePicture(std::int64_t timestampMs, bool forceKeyFrame);

    aom_codec_ctx_t codec_{};
    bool codecOpen_ = false;
    aom_codec_enc_cfg_t config_{};  // kept for bitrate updates
    ChangedBlocks activeBlocks_;             // the map of the current encodeChanged()
    aom_image_t image_{};                    // the picture of the current encode(); owns no memory
    std::vector<std::uint8_t> chromaPlanes_;  // its U, then V plane; sized by initialize()
    bool chromaCurrent_ = false;              // the planes hold the split of the last picture
    bool activeMapSet_ = false;               // the library holds an active map from the last call
    bool activeMapRefused_ = false;           // the library refused a map: whole pictures from here on
    int width_ = 1920;
    int height_ = 1080;
    int fps_ = 10;
    int bitrateKbps_ = 500;
    int configuredBitrateKbps_ = 500;
    bool followsRate_ = false;
    int keyframeInterval_ = 60;
    int cqLevel_ = 45;
    std::string preset_ = "8";
    int cpuUsed_ = cpuUsedForPreset("8");
    std::int64_t frameCounter_ = 0;
    bool initialized_ = false;
};

}  // namespace veltrix
