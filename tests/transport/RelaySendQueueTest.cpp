#include "transport/RelaySendQueue.h"

#include <gtest/gtest.h>

#include <QByteArrayList>

namespace veltrix {
namespace {

constexpr ChannelType kControl = ChannelType::Control;
constexpr ChannelType kVideo = ChannelType::Video;

QByteArrayList takeAll(RelaySendQueue& queue) {
    QByteArrayList frames;
    while (!queue.empty()) frames << queue.takeNext();
    return frames;
}

// Within a channel what is queued ahead leaves before what is queued behind, even when queued
// later; each kind keeps its order; the channels take turns frame by frame.
TEST(RelaySendQueueTest, AheadBeforeBehindWithinAChannelAndTheChannelsTakeTurns) {
    RelaySendQueue queue;
    queue.push(kControl, "file 1", true);
    queue.push(kControl, "file 2", true);
    queue.push(kControl, "key 1", false);
    queue.push(kVideo, "frame 1", false);
    queue.push(kVideo, "frame 2", false);
    queue.push(kControl, "end", true);
    queue.push(kControl, "key 2", false);
    EXPECT_EQ(takeAll(queue),
              (QByteArrayList{"key 1", "frame 1", "key 2", "frame 2", "file 1", "file 2", "end"}));
    EXPECT_TRUE(queue.takeNext().isNull());
}

// The backlog of a channel is what it has queued here plus its share of what the socket still
// holds (the newest bytes handed); the other channel's bytes never count.
TEST(RelaySendQueueTest, EachChannelsBacklogIsItsOwnQueuedAndHeldBytes) {
    RelaySendQueue queue;
    queue.handedDirectly(kControl, 1000);  // oldest
    queue.handedDirectly(kVideo, 300);
    queue.push(kControl, QByteArray(5000, 'f'), true);
    queue.push(kVideo, QByteArray(70, 'v'), false);

    struct Case {
        std::uint64_t socketPending;
        std::uint64_t control;
        std::uint64_t video;
    } const cases[] = {
        {1300, 6000, 370},  // nothing handed has left
        {500, 5200, 370},   // the control frame has partly left (200 of it remain)
        {300, 5000, 370},   // only the video frame is still in the socket
        {120, 5000, 190},
        {0, 5000, 70},
    };
    for (const Case& c : cases) {
        queue.socketHolds(c.socketPending);
        EXPECT_EQ(queue.buffered(kControl, c.socketPending), c.control) << c.socketPending;
        EXPECT_EQ(queue.buffered(kVideo, c.socketPending), c.video) << c.socketPending;
    }
    queue.clear();
    EXPECT_EQ(queue.buffered(kControl, 0), 0u);
    EXPECT_EQ(queue.buffered(kVideo, 0), 0u);
    EXPECT_TRUE(queue.empty());
}

}  // namespace
}  // namespace veltrix
