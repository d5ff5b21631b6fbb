#include "cmd/quarn/assembly.h"

int main() {
  auto handler = quarn::cmd::Assemble();
  (void)handler;
  return 0;
}
