/*
 * Passes name and priority to OThread; the crash hook does nothing.
 */
#include "httpserverlib/osocketthread.h"

OSocketThread::OSocketThread(const OString& name, int priority) : OThread(name, priority) {}

void OSocketThread::internallyHandleCrash() {}
