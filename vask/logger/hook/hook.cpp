/*
 * Renders an entry with the passed formatter and hands the line to the writer; a null writer
 * throws before formatting. Fire does not check the entry's level itself, so the caller must
 * consult Levels first, as Logger::Log does.
 */
#include "vask/logger/hook/hook.h"

#include "vask/errors/error.h"

namespace vask::logger::hook {

std::vector<Level> ErrorHook::Levels() const { return {Level::kError, Level::kFatal, Level::kPanic}; }

void ErrorHook::Fire(Entry& entry, Formatter& formatter) {
  if (!writer_) throw vask::errors::Internal("error hook has no writer");
  std::string line = formatter.Format(entry);
  writer_->Write(line);
}

}  // namespace vask::logger::hook
