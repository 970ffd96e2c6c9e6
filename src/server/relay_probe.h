#pragma once

namespace server {

// Test hook, off unless FB_TEST_RELAY_PROBE_FB names a food bank id: the instance publishes a
// notification for that food bank on the notification relay a few times a second for half a
// minute, and reports each relayed notification it receives with the relay intake's log records.
// It lets tests watch two instances exchange messages before any route publishes one.
void startRelayProbeIfAsked();

}  // namespace server
