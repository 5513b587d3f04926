// A trivial dynamically linked C++ program: the floor for a C++ program's
// start-up time and resident memory.  It answers each input line with "OK"
// until "quit".
#include <iostream>
#include <string>

int main() {
    std::string line;
    while (std::getline(std::cin, line) && line != "quit")
        std::cout << "OK" << std::endl;
    return 0;
}
