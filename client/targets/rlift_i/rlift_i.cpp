// rlift-i: see profile.h for how it differs from the reference build.
#include "client/library_binding/library_strategies.h"
#include "client/targets/client_program.h"
#include "client/targets/rlift_i/led_indicators.h"
#include "client/targets/rlift_i/profile.h"

int main(int argc, char** argv) {
  auto strategies = client::library_binding::LibraryStrategies(client::targets::kRliftI);
  strategies.indicators = [](client::targets::BuildContext& context) -> std::unique_ptr<client::targets::Indicators> {
    return std::make_unique<client::targets::rlift_i::LedIndicators>(context);
  };
  return client::targets::RunClient(client::targets::kRliftI, strategies, argc, argv);
}
