// The page's service worker: every file the page is made of is kept, so
// that once opened from a web server the page works without the network.
// Requests go to the network first (a newer page is taken when there is
// one) and to the kept copy when the network fails.
"use strict";

const zvCacheName = "zarvel-page";
const zvPageFiles = ["./", "index.html", "page.js", "page.css", "strings.js", "crc32.js", "zip.js", "worker-source.js", "favicon.ico"];

self.addEventListener("install", (event) => {
  event.waitUntil(caches.open(zvCacheName).then((cache) => cache.addAll(zvPageFiles)).then(() => self.skipWaiting()));
});

self.addEventListener("activate", (event) => event.waitUntil(self.clients.claim()));

self.addEventListener("fetch", (event) => {
  const request = event.request;
  if (request.method !== "GET" || new URL(request.url).origin !== self.location.origin) return;
  event.respondWith(fetch(request).then((response) => {
    if (response.ok) {
      const copy = response.clone();
      caches.open(zvCacheName).then((cache) => cache.put(request, copy));
    }
    return response;
  }).catch(() => caches.match(request, { ignoreSearch: true }).then((kept) => kept || Response.error())));
});
