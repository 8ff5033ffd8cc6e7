// Routing and bundling of outbound packets.
#pragma once
int OutboundRoute();
