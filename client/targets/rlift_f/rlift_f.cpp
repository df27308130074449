// rlift-f: the update client of the reference terminal.
#include "client/targets/client_program.h"
#include "client/targets/reference_profile.h"

int main(int argc, char** argv) {
  return client::targets::RunClient(client::targets::kReference, {}, argc, argv);
}
