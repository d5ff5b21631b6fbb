// Reading Google's result pages as Google serves them today, for when the
// engine's classic block patterns find nothing: the full page, whose
// results link straight to their targets with the title in an <h3>, and
// the no-JavaScript page, whose result links go through "/url?q=". Also
// the block page and the interstitials (enable JavaScript, cookie consent)
// recognised by what they hold. Pure functions, linear in the page.
#pragma once

#include <string_view>
#include <vector>

#include "internal/contracts/main_result.h"

namespace quarn::engines::adapters {

// The organic results of a page, in page order. A result is a link whose
// text holds an <h3>: its address either direct (http or https) or a
// "/url?q=" link, unwrapped and decoded. Passed over: links inside a
// "People also ask" block, ad links, and links into Google's own features
// (search, image and map results, redirects, translation and cache
// wrappers, ad servers). Pages of Google's own sites stay when they are
// organic results. With n such links, link i (from 0) scores n - i, so a
// link passed over still uses up its rank. The snippet is the first text
// of the result's description div, else its data-sncf="1" texts.
std::vector<contracts::MainResult> parseGoogleOrganicResults(std::string_view page);

// True when `target` leads back into Google rather than to a result:
// Google Search and its result features, its redirect, translation and
// cache wrappers, and Google's ad servers.
bool isGoogleOwnLink(std::string_view target);

// True when the answer is not a results page but Google's block page or
// one of its interstitials: recognised by the final address (the consent
// host, the enable-JavaScript retry path) or by what the page holds (the
// block page's CAPTCHA form and message, the consent form, the
// enable-JavaScript retry link on a page without the results container).
// Meant for pages that gave no results.
bool detectGoogleInterstitial(std::string_view finalURL, std::string_view page);

}  // namespace quarn::engines::adapters
