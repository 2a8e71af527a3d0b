// Every event message with its type, identifier and text, and the bounds of
// its formatting.
#include "event_messages.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "text_size.h"

namespace {

// One row per event message: each is formatted with the arguments its text takes, then its text,
// event type and identifier are checked. The row count must equal kEventMessageCount, so a message
// added without a row fails the test.
TEST(EventMessages, EveryEventMessageWithItsTypeAndId) {
  char text[kTextSize];
  struct Row {
    EventMessage message;
    int type;
    int id;
    const char* expected;
  };
  const Row rows[] = {
      {kMsgStatusRefused, kEventError, 100,
       "There was error 6 when trying to start the Pasarel Service"},
      {kMsgNoSocketSupport, kEventError, 100, "The Pasarel Service couldn't get socket support"},
      {kMsgCannotResolve, kEventError, 101,
       "The Pasarel Service couldn't resolve nowhere.invalid IP address. This relay cannot be "
       "done."},
      {kMsgNoServerSlot, kEventError, 101,
       "The Pasarel Service couldn't get resources to relay to 10.0.0.1:80"},
      {kMsgNoListenerThread, kEventError, 101,
       "The Pasarel Service couldn't start a thread to relay to 10.0.0.1:80"},
      {kMsgCannotBind, kEventError, 101,
       "The Pasarel Service couldn't bound port 8080 to relay to 10.0.0.1:80"},
      {kMsgRouteReady, kEventInformation, 101,
       "The Pasarel Service is ready to get data from local port 8080 and relay to 10.0.0.1:80"},
      {kMsgCannotReadRoute, kEventError, 101,
       "The Pasarel Service couldn't read route 3 (80 host). This relay cannot be done."},
      {kMsgNoRoutes, kEventError, 100, "There is no routes to relay. The Service is stopped"},
      {kMsgStarted, kEventInformation, 100, "The Pasarel Service was successfully started"},
      {kMsgCannotPause, kEventWarning, 100, "The Pasarel Service cannot be paused"},
      {kMsgStopped, kEventInformation, 100, "The Pasarel Service was successfully stopped"},
  };
  ASSERT_EQ(static_cast<size_t>(kEventMessageCount), sizeof(rows) / sizeof(rows[0]));
  for (const Row& r : rows) {
    switch (r.message) {
      case kMsgStatusRefused:
        FormatEventMessage(text, sizeof(text), r.message, 6L);
        break;
      case kMsgCannotResolve:
        FormatEventMessage(text, sizeof(text), r.message, "nowhere.invalid");
        break;
      case kMsgNoServerSlot:
      case kMsgNoListenerThread:
        FormatEventMessage(text, sizeof(text), r.message, "10.0.0.1", 80);
        break;
      case kMsgCannotBind:
      case kMsgRouteReady:
        FormatEventMessage(text, sizeof(text), r.message, 8080, "10.0.0.1", 80);
        break;
      case kMsgCannotReadRoute:
        FormatEventMessage(text, sizeof(text), r.message, 3, "80 host");
        break;
      // The messages whose text takes no arguments come here.
      default:
        FormatEventMessage(text, sizeof(text), r.message);
        break;
    }
    EXPECT_STREQ(r.expected, text);
    // The streamed expected text names the failing row when the type or the identifier differs.
    EXPECT_EQ(r.type, EventMessageType(r.message)) << r.expected;
    EXPECT_EQ(r.id, EventMessageId(r.message)) << r.expected;
  }
}

TEST(EventMessages, LongMessageIsCutAtTheBuffer) {
  // A host of 250 characters makes the resolve message 316 long.
  std::string host(250, 'x');
  // The eight bytes past kTextSize are filled with '#' and checked afterwards, so that any write
  // beyond the given size shows up as a changed byte.
  char text[kTextSize + 8];
  memset(text, '#', sizeof(text));
  FormatEventMessage(text, kTextSize, kMsgCannotResolve, host.c_str());
  // The 316-character text is cut to kTextSize - 1 characters and still ends with its terminator.
  EXPECT_EQ(kTextSize - 1, strlen(text));
  EXPECT_EQ(0, strncmp(text, "The Pasarel Service couldn't resolve xxx", 40));
  for (size_t i = kTextSize; i < sizeof(text); ++i) EXPECT_EQ('#', text[i]);
}

TEST(EventMessages, NumberThatIsNoMessageGivesEmptyText) {
  // Both -1 and kEventMessageCount lie just outside the message numbers. The buffer starts as "#",
  // so a formatter that left it untouched would fail the check for empty text.
  for (int message : {-1, static_cast<int>(kEventMessageCount)}) {
    char text[16] = "#";
    FormatEventMessage(text, sizeof(text), message);
    EXPECT_STREQ("", text) << message;
  }
}

}  // namespace
