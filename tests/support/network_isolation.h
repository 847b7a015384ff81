// Whether this process runs without a network: tests of programs that could reach the internet run only
// inside a network namespace of their own with nothing but the loopback interface.
#pragma once

// True when the only network interface is the loopback: nothing a program starts can leave the machine.
bool network_isolated();
