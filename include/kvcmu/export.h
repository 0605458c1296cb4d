// KVCMU_API marks what libkvcmu.so exports: every declaration of the public
// headers that a host may call or read carries it.
#pragma once

#define KVCMU_API __attribute__((visibility("default")))
