// What the worker keeps for the run it drives: the run mutex, the phases
// and switches the command letters chose, the archiver load's result, and
// the pace of its wait for the BBS's toss log.
#pragma once
#include <cstdint>

#include "platform/NamedSem.h"
#include "platform/UniqueFd.h"

namespace tosser::run {

struct WorkerRun {
  plat::NamedMutex runMutex;  // "\SEM32\TOLLMR.RUN"
  bool runMutexHeld = false;  // this process has held it in this run
  int archiversLoaded = -1;   // result of Archivers::Load
  // The start folder, opened when the run begins: the run's last flush of
  // its file system (syncfs) through it reports every write-back that
  // failed since.
  plat::UniqueFd startFolder;

  uint32_t phases = 0;             // PhaseBits
  bool noTossLogRequest = false;   // S
  bool waitForRunning = false;     // W, or H/L not followed by P

  // Milliseconds between polls of the BBS's answer to the toss-log request,
  // and how many polls it gets.
  uint32_t tossLogPollMs = 1024;
  uint32_t tossLogPolls = 300;
};

}  // namespace tosser::run
