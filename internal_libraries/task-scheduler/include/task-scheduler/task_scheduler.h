#pragma once
// Removal of scheduled tasks through the Task Scheduler.

#include <windows.h>
// The Task Scheduler header names its COM class TaskScheduler, the name of
// this namespace: that class is renamed while the header is read.
#define TaskScheduler TaskSchedulerClass
#include <taskschd.h>
#undef TaskScheduler

#include <string>

namespace TaskScheduler {

// Deletes the task of that name in the root task folder. Initialises COM
// (multithreaded) on the calling thread for the call, so it belongs on a
// thread that is not in a single-threaded apartment. Throws
// std::system_error carrying the HRESULT on any failure, a missing task
// included.
void DeleteTask(const std::wstring& name);

// A connected Task Scheduler for the local machine and the calling user;
// the caller releases it. Expects COM on the calling thread. Throws
// std::system_error on failure.
ITaskService* GetTaskService();

}  // namespace TaskScheduler
