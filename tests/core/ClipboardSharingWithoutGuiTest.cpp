// In a process without a clipboard (a core application) clipboard sharing stays inactive.
#include <gtest/gtest.h>

#include <QtEndian>

#include "core/ClipboardSharing.h"
#include "support/LogCapture.h"

namespace veltrix {
namespace {

TEST(ClipboardSharingWithoutGui, StartStaysInactiveAndRemoteTextIsNotApplied) {
    test::LogCapture logs;
    for (int session = 0; session < 2; ++session) {
        ClipboardSharing sharing;
        sharing.start();
        EXPECT_FALSE(sharing.isActive());
        QByteArray message("\x04\x02\x00\x00\x00hi", 7);
        sharing.onRemoteClipboardData(message);
        sharing.onLocalClipboardChanged();  // nothing to read, nothing sent
        sharing.stop();
        EXPECT_FALSE(logs.contains("ClipboardSharing stopped"));
    }
    // Each start and each remote text finds no clipboard, and says so as the error it is.
    EXPECT_EQ(logs.countAt(spdlog::level::err, "ClipboardSharing: QApplication::clipboard() returned null"), 4u)
        << ::testing::PrintToString(logs.lines());
}

}  // namespace
}  // namespace veltrix
