// varkel-layout [--report] ROOT: checks the include layout of the tree at ROOT.
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "tools/layout/layout.h"

int main(int argc, char** argv) {
  try {
    return varkel::layout::run(std::vector<std::string>(argv + 1, argv + argc), std::cout, std::cerr);
  } catch (const std::exception& e) {
    std::cerr << "varkel-layout: " << e.what() << "\n";
    return 2;
  }
}
