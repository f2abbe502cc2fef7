// The run journal reader, on a journal file holding the input: an answer, when
// there is one, always has the four members the front end reads.
#include <fstream>

#include "analysis/journal.h"
#include "fuzz/fuzz_support.h"

using namespace velmora;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::filesystem::path analysis_dir = fuzz::scratch_folder() / "analysis";
  const std::filesystem::path file = analysis::journal_path(analysis_dir, "p1");
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  std::optional<Json> journal = analysis::read_journal(analysis_dir, "p1");
  if (!journal) return 0;
  FUZZ_CHECK(journal->is_object() && journal->size() == 4);
  for (const char* key : {"end", "frames", "startFrame", "startTime"}) FUZZ_CHECK(journal->contains(key));
  FUZZ_CHECK((*journal)["frames"].is_array());
  return 0;
}
