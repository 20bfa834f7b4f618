// Checkout types shared by the web app and the worker.
import { Money } from "./money";

export default class CheckoutSession extends Base {
  constructor(private readonly cart: Cart) {}
}

export interface PaymentIntent {
  amount: Money;
}

@Injectable()
export abstract class RefundPolicy {}

declare module "express" {}
