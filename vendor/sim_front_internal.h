// What the market generator needs from the simulated front. Not part of the control interface.
#ifndef SIM_FRONT_INTERNAL_H
#define SIM_FRONT_INTERNAL_H

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "standin_md_api.h"

namespace simfront {

class ApiCore;

// The newest API object that was started and not yet released, or none.
std::shared_ptr<ApiCore> NewestStartedApi();
// The market-data instruments the object is subscribed to, in name order.
std::vector<std::string> SubscribedInstruments(ApiCore& api);
// Queued generated updates of the object that have not run yet.
size_t PendingGenerated(ApiCore& api);
// Queues a generated event on the object's vendor thread; false when the object was released.
bool QueueGenerated(ApiCore& api, std::function<void(CThostFtdcMdSpi*)> event);
// The trading day the front reports (YYYYMMDD).
std::string CurrentTradingDay();
// True once a login of the object succeeded, until a logout succeeds.
bool LoggedIn(ApiCore& api);
// Stops the generator, waits for its thread and turns the automatic market off (used by the reset).
void ResetMarket();
// Starts the automatic market unless it is off or a market already runs (after a subscription succeeded).
void StartAutomaticMarket();

}  // namespace simfront

#endif  // SIM_FRONT_INTERNAL_H
