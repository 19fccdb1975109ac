// Embeds a question with the host's question vectors and nothing else of the
// package, so that the linker is asked for the host first.
#include <tessarin/host.h>

#include <cstdio>

int main() {
  constexpr std::uint32_t kDimension = 64;
  const std::vector<float> vector = tessarin::question_vector("Who directed Alien?", kDimension);
  float norm = 0.0F;
  for (const float value : vector) {
    norm += value * value;
  }
  std::printf("question vector: %zu values\n", vector.size());
  return vector.size() == kDimension && norm > 0.0F ? 0 : 1;
}
