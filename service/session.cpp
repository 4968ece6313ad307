/*
 * Defines the service's one state object and puts its fields back to their starting values in
 * place, so references to them stay bound.
 */
#include "service/session.h"

#include <algorithm>
#include <iterator>

#include "firmware/image_store.h"

namespace qx14 {

ServiceState g_service;

void ServiceState::Reset() {
  DeviceIdentity.clear();
  OptionsArmed = false;
  StreamPos = 0;
  UpdateHandlerRunning = false;
  UpdateDevice = nullptr;
  UpdateAsking = false;
  // Counting restarts here, so BatteryAttachment is cleared too: an old number could match a later
  // attachment.
  Attachments = 0;
  BatteryDevice = nullptr;
  BatteryAttachment = 0;
  BatteryLogged = false;
  BatteryLowAtLastReading = false;
  std::fill(std::begin(WorkImage), std::end(WorkImage), uint8_t{0});
  std::fill(std::begin(SendBuffer), std::end(SendBuffer), uint8_t{0});
}

}  // namespace qx14
