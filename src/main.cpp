#include "log.hpp"

int main() {
  logLine("starting");
  return 0;
}
