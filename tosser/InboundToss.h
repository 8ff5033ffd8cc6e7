// The toss of the inbound directories.
#pragma once
int InboundToss();
