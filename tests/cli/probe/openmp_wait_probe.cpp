// Prints what a program linked with the OpenMP wait setting sees after it starts: the two
// variables and its arguments.
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    const char* spin = std::getenv("GOMP_SPINCOUNT");
    const char* policy = std::getenv("OMP_WAIT_POLICY");
    std::printf("spin=%s policy=%s", spin ? spin : "-", policy ? policy : "-");
    for (int i = 1; i < argc; ++i) std::printf(" [%s]", argv[i]);
    std::printf("\n");
    return 0;
}
