/*
 * Handles a command that continues past its first reply: SET_SECTOR returns a plain reply whose
 * follow-up step then reads a fixed-size binary block from the same session, stores it if a path
 * is set, and sends a second reply. The result word of that second reply comes from the settings,
 * not from how the file write went.
 */
#include "sim_modes.h"

#include <cstdio>

#include "sim_unit.h"

namespace tvksim {

namespace {

constexpr size_t kSectorBlockSize = 65536;

}  // namespace

// The handler and its follow-up both hold this object by pointer, so it must outlive the command
// map and the sessions that use it.
void Modes::Register(std::map<std::string, Command>& commands) {
    commands["SET_SECTOR"] = {{}, [this](const Request&, Session&) {
                                  Reply reply;
                                  reply.after = [this](Session& session) {
                                      std::string block;
                                      // A block that ends early is logged and dropped before the
                                      // file is opened, so an earlier complete block stays in
                                      // place.
                                      if (!session.ReadExact(block, kSectorBlockSize)) {
                                          out_.Log("sector block cut short at " + std::to_string(block.size()));
                                          return false;
                                      }
                                      out_.Log("sector block of " + std::to_string(block.size()) + " bytes");
                                      if (!settings_.sectorPath.empty()) {
                                          // Guards the file against two sessions writing it at
                                          // once; the lock is gone again before the reply is sent.
                                          std::lock_guard lock(mutex_);
                                          if (FILE* f = std::fopen(settings_.sectorPath.c_str(), "wb")) {
                                              std::fwrite(block.data(), 1, block.size(), f);
                                              std::fclose(f);
                                          }
                                      }
                                      if (settings_.dataSave == "silent") {
                                          out_.Quiet(session);
                                          return true;
                                      }
                                      const std::string saved =
                                          Frame(ReplyText(settings_.token, settings_.dataSave, "DATA_SAVE"));
                                      out_.Sent(saved);
                                      return session.WriteAll(saved);
                                  };
                                  return reply;
                              }};
}

}  // namespace tvksim
