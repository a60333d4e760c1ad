// A fixture for tests that drive the exported object against the simulated front.
#ifndef TESSALY_TEST_FEED_FIXTURE_H
#define TESSALY_TEST_FEED_FIXTURE_H

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "client_recorder.h"
#include "sim_front.h"
#include "tessaly_ctp.h"

// Calls slot n of the object's table the way a client program does: as a plain function taking the object
// first (on 32-bit Windows with the standard calling convention).
template <typename R, typename... Args>
R CallSlot(TessalyClass* object, int slot, Args... args) {
    void** table = *reinterpret_cast<void***>(object);
    using Function = R(TESSALY_STDCALL*)(TessalyClass*, Args...);
    return reinterpret_cast<Function>(table[slot])(object, args...);
}

// Initialize's results -1 to -8 are failures; anything else is success.
inline bool Succeeded(int initializeResult) {
    return initializeResult < -8 || initializeResult > -1;
}

// A fresh temporary folder, removed with the object.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const;

  private:
    std::string path_;
};

class FeedTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // Initialize with flow and data folders inside the temporary folder and the recording callback.
    int Initialize(int payloadFormat = PayloadRecord);
    // Initialize, Connect and wait for the login answer; false when any step fails.
    bool ConnectAndLogin(int payloadFormat = PayloadRecord);
    // Waits for count calls with the code and for the events that sent them to end.
    bool WaitFor(int32_t code, size_t count) {
        return recorder::WaitFor(code, count) && simfront_wait_idle(5000);
    }
    // Subscribes the logged-in object to rb2505 and pushes one update of it: a success when exactly that
    // update reached the client.
    ::testing::AssertionResult SubscribesAndReceivesAnUpdate(TessalyClass* subscriber);
    // The requests of one kind in the simulated front's log.
    std::vector<SimRequest> Requests(int kind);

    TempDir dir;
    TessalyClass* object = nullptr;
};

// A depth update of rb2505 on the trading day 20250103, all other fields zero.
CThostFtdcDepthMarketDataField RbDepth(const char* updateTime = "09:30:15", double lastPrice = 3500);

// Pushes count updates of rb2505 a second apart from 09:30:00, the last price 3500 plus the second; false
// when one could not be delivered.
bool PushRbSeconds(int count);

// Runs the work on a thread of its own and waits for it. Work that has not returned in time ends the
// process with a failure, naming what hung: a hang cannot be recovered from.
void FinishWithin(int milliseconds, const std::string& what, const std::function<void()>& work);

// Puts every process-wide setting and connection variable back to its state at load, releasing what exists.
void ResetProcessState();

#endif  // TESSALY_TEST_FEED_FIXTURE_H
