// Fixed addresses of the vendor that the page itself needs. The content security policy in
// index.html names the same account-service origin.
export const DEFAULT_API_ORIGIN = 'https://api.norvessa.net';
export const SIGNUP_URL = `${DEFAULT_API_ORIGIN}/signup`;
