// Program entry: placeholder until the command table lands.
#include <cstdio>
int main() { std::puts("Kivo AI"); return 0; }
